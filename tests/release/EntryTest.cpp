// The entries of the shipped binaries (hardening/DllEntry.c, ExeEntry.c)
// and the load configuration that names their guard: the C runtime sees
// every attach and detach of a DLL, so loads and frees leave nothing
// behind; a program's guard is seeded before anything runs, by the loader
// or by the entry, with another value in every run.

#include <windows.h>

#include <malloc.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "HostRun.h"

namespace {

using childprocess::Describe;
using hostrun::BinFile;

// Bytes the C runtime's heap holds in use, from its own walk.
size_t RuntimeHeapInUse() {
    _HEAPINFO info = {};
    size_t used = 0;
    int status;
    while ((status = _heapwalk(&info)) == _HEAPOK) {
        if (info._useflag == _USEDENTRY)
            used += info._size;
    }
    EXPECT_EQ(status, _HEAPEND) << "the C runtime's heap walk ended with " << status;
    return used;
}

TEST(Entry, LoadsAndFreesOfTheDriverLeaveTheRuntimesHeapAsItWas) {
    const std::string dll = BinFile("Tavrek.dll");
    ASSERT_EQ(GetModuleHandleA("Tavrek.dll"), nullptr)
        << "loaded already: a free would not detach it";
    auto cycle = [&](int times) {
        for (int i = 0; i < times; ++i) {
            SetLastError(0xdeadbeef);
            HMODULE module = LoadLibraryA(dll.c_str());
            ASSERT_NE(module, nullptr) << dll << ": " << childprocess::ErrorText(GetLastError());
            ASSERT_TRUE(FreeLibrary(module)) << childprocess::ErrorText(GetLastError());
        }
    };
    // What the process sets up once, at the first loads, stays.
    cycle(20);
    if (HasFatalFailure())
        return;
    const size_t before = RuntimeHeapInUse();
    const int kLoads = 3000;
    cycle(kLoads);
    if (HasFatalFailure())
        return;
    const size_t after = RuntimeHeapInUse();
    // A runtime that misses the detach keeps a block from every load.
    EXPECT_LT(after, before + kLoads)
        << "in use before " << before << " bytes, after " << kLoads << " loads and frees " << after;
    EXPECT_EQ(GetModuleHandleA("Tavrek.dll"), nullptr) << "still loaded after its last free";
}

// The build's unstripped file, read whole.
std::vector<unsigned char> ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

struct Image {
    std::vector<unsigned char> bytes;
    const IMAGE_NT_HEADERS *nt = nullptr;
    const IMAGE_SECTION_HEADER *sections = nullptr;
};

bool OpenImage(const std::string &path, Image &image) {
    image.bytes = ReadWhole(path);
    if (image.bytes.size() < sizeof(IMAGE_DOS_HEADER))
        return false;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.bytes.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE ||
        (size_t)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS) > image.bytes.size())
        return false;
    image.nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(image.bytes.data() + dos->e_lfanew);
    image.sections = IMAGE_FIRST_SECTION(image.nt);
    return image.nt->Signature == IMAGE_NT_SIGNATURE;
}

// The RVA of a symbol of the image's COFF symbol table; 0 if none.
DWORD SymbolRva(const Image &image, const std::string &name) {
    const IMAGE_FILE_HEADER &file = image.nt->FileHeader;
    const size_t table = file.PointerToSymbolTable;
    const size_t strings = table + (size_t)file.NumberOfSymbols * IMAGE_SIZEOF_SYMBOL;
    if (table == 0 || strings + 4 > image.bytes.size())
        return 0;
    for (DWORD i = 0; i < file.NumberOfSymbols; ++i) {
        const auto *symbol = reinterpret_cast<const IMAGE_SYMBOL *>(image.bytes.data() + table +
                                                                    i * IMAGE_SIZEOF_SYMBOL);
        std::string symbolName;
        if (symbol->N.Name.Short != 0) {
            const char *shortName = reinterpret_cast<const char *>(symbol->N.ShortName);
            symbolName.assign(shortName, strnlen(shortName, 8));
        } else if (strings + symbol->N.Name.Long < image.bytes.size()) {
            symbolName =
                reinterpret_cast<const char *>(image.bytes.data() + strings + symbol->N.Name.Long);
        }
        if (symbolName == name && symbol->SectionNumber > 0 &&
            symbol->SectionNumber <= image.nt->FileHeader.NumberOfSections)
            return image.sections[symbol->SectionNumber - 1].VirtualAddress + symbol->Value;
        i += symbol->NumberOfAuxSymbols;
    }
    return 0;
}

// The load configuration's security cookie as an RVA; 0 if it has none.
DWORD SecurityCookieRva(const Image &image) {
    const IMAGE_DATA_DIRECTORY &directory =
        image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    for (WORD i = 0; directory.VirtualAddress && i < image.nt->FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER &section = image.sections[i];
        if (directory.VirtualAddress < section.VirtualAddress ||
            directory.VirtualAddress >= section.VirtualAddress + section.SizeOfRawData)
            continue;
        const size_t at =
            section.PointerToRawData + (directory.VirtualAddress - section.VirtualAddress);
        const size_t cookie = at + (sizeof(void *) == 8 ? 0x58 : 0x3C);
        if (cookie + sizeof(UINT_PTR) > image.bytes.size())
            return 0;
        UINT_PTR va;
        memcpy(&va, image.bytes.data() + cookie, sizeof va);
        return va ? (DWORD)(va - image.nt->OptionalHeader.ImageBase) : 0;
    }
    return 0;
}

TEST(Entry, QelhostsGuardIsSeededAndDiffersFromRunToRun) {
    const std::string exe = BinFile("qelhost.exe");
    Image image;
    ASSERT_TRUE(OpenImage(exe, image)) << exe << " is not a PE image";
    const DWORD guard =
        SymbolRva(image, sizeof(void *) == 8 ? "__stack_chk_guard" : "___stack_chk_guard");
    ASSERT_NE(guard, 0u) << exe << " names no __stack_chk_guard";
#ifdef __clang__
    // lld's images: the loader seeds the guard, named as the cookie.
    EXPECT_EQ(SecurityCookieRva(image), guard)
        << "the load configuration's security cookie is not the guard";
#else
    // GNU ld's have no load configuration: their entry seeds it.
    EXPECT_EQ(SecurityCookieRva(image), 0u) << "a security cookie in an image of GNU ld";
#endif
    char rva[16];
    snprintf(rva, sizeof rva, "%lx", (unsigned long)guard);
    ASSERT_TRUE(SetEnvironmentVariableA("STACK_OVERRUN_HOST_GUARD_RVA", rva));
    const UINT_PTR unseeded = sizeof(void *) == 8 ? (UINT_PTR)0x00002B992DDFA232ull : 0xBB40E64Eu;
    std::set<unsigned long long> seen;
    const int kRuns = 4;
    for (int run = 0; run < kRuns; ++run) {
        const auto r = hostrun::RunHost(
            {BinFile("StackOverrun.dll"), "get-original", "-", "folder", "host-guard"});
        const size_t at = r.out.find("host guard: ");
        ASSERT_NE(at, std::string::npos) << Describe(r);
        const unsigned long long value = strtoull(r.out.c_str() + at + 12, nullptr, 16);
        EXPECT_NE(value, 0u) << Describe(r);
        EXPECT_NE(value, (unsigned long long)unseeded) << "not seeded: " << Describe(r);
        if (sizeof(void *) == 8) {
            EXPECT_EQ(value >> 48, 0u) << std::hex << value;
        }
        seen.insert(value);
    }
    SetEnvironmentVariableA("STACK_OVERRUN_HOST_GUARD_RVA", nullptr);
    EXPECT_EQ(seen.size(), (size_t)kRuns) << "the same guard in two runs";
}

} // namespace
