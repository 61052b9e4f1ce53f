// The driver's face towards the host: name, usage text, version resource
// and the checks of the argument vector.
#include "Harness.h"
#include "ImportPatch.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

using namespace harness;
using namespace testfiles;

namespace {

const char kUsageText[] =
    "JOX Qel Resource Driver 'COMPUTERLIST'\n"
    "Get ComputerList.txt\n"
    "Usage : Tavrek.dll <Response File Name> <Temporary Folder Path> ['ALL' | ['ACTIVE']]\n";

TEST(Exports, NameIsTheSameConstantOnEveryCall) {
    const Driver &d = LoadDriver();
    ASSERT_NE(d.getName, nullptr);
    SetLastError(0xdeadbeef);
    const char *first = d.getName();
    EXPECT_STREQ(first, "COMPUTERLIST");
    EXPECT_EQ(d.getName(), first);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
}

struct UsageRow {
    const char *what;
    bool nullBuffer;
    unsigned int size;
    int result;
};

// _snprintf as the system's msvcrt has it: the count is an int, so one of
// 2^31 or more writes nothing and fails. Wine takes it as unsigned.
int __cdecl IntCountSnprintf(char *buffer, size_t count, const char *format, ...) {
    if (static_cast<int>(count) < 0)
        return -1;
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

TEST(Exports, UsageWritesTheTextOnlyIntoABufferOfAtLeast1024Bytes) {
    const Driver &d = LoadDriver();
    ASSERT_NE(d.usage, nullptr);
    decltype(&_snprintf) realSnprintf = nullptr;
    const ImportPatchRow patch[] = {{"msvcrt.dll", "_snprintf", &IntCountSnprintf, &realSnprintf}};
    ImportPatches intCount(d.module, patch);
    ASSERT_TRUE(intCount.applied()) << "the driver imports no _snprintf";
    const UsageRow rows[] = {
        {"null buffer", true, 4096, 0},
        {"size 0", false, 0, 0},
        {"size 1023", false, 1023, 0},
        {"size 1024", false, 1024, 1},
        {"size 2048", false, 2048, 1},
        {"size with its top bit set", false, 0x80000400u, 1},
        {"largest size", false, 0xFFFFFFFFu, 1},
    };
    for (const UsageRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::string buffer(4096, '\xAA');
        SetLastError(0xdeadbeef);
        int r = d.usage(row.nullBuffer ? nullptr : &buffer[0], row.size);
        DWORD error = GetLastError();
        EXPECT_EQ(r, row.result);
        if (row.result == 0) {
            EXPECT_EQ(error, 0xdeadbeefu) << "last-error changed on refusal";
            EXPECT_EQ(buffer, std::string(4096, '\xAA')) << "buffer touched on refusal";
            continue;
        }
        // The text with its terminator (shown no longer than that).
        EXPECT_EQ(buffer.substr(0, sizeof kUsageText), std::string(kUsageText, sizeof kUsageText));
        // Nothing beyond the terminator is written.
        size_t end = sizeof kUsageText;
        EXPECT_EQ(buffer.substr(end), std::string(4096 - end, '\xAA'));
    }
}

// Stack walks, exception dispatch and crash dumps on 64-bit Windows pass
// through a function by its entry in the module's function table; the
// ABI lets a leaf function that never moves the stack pointer go without
// one (the walk then takes the return address at RSP), as clang leaves
// them. A function whose prologue pushes or reserves stack needs one.
#ifdef _WIN64
static bool StartsAsFramelessLeaf(const BYTE *code) {
    size_t at = (code[0] & 0xF0) == 0x40 ? 1 : 0; // a REX prefix
    BYTE op = code[at];
    if (op >= 0x50 && op <= 0x57)
        return false; // push
    if ((op == 0x83 || op == 0x81) && code[at + 1] == 0xEC)
        return false;  // sub rsp, n
    return op != 0xE8; // call
}
#endif

TEST(Exports, EachExportHasAnUnwindEntry) {
#ifndef _WIN64
    GTEST_SKIP() << "only 64-bit Windows walks stacks through unwind tables";
#else
    const Driver &d = LoadDriver();
    // Each export and the entry point lie in a function of the table.
    const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        reinterpret_cast<const BYTE *>(d.module) +
        reinterpret_cast<const IMAGE_DOS_HEADER *>(d.module)->e_lfanew);
    const struct {
        const char *name;
        const void *address;
    } functions[] = {
        {"QelResGetName", reinterpret_cast<const void *>(d.getName)},
        {"QelResUsage", reinterpret_cast<const void *>(d.usage)},
        {"QelResGetOriginal", reinterpret_cast<const void *>(d.getOriginal)},
        {"entry point",
         reinterpret_cast<const BYTE *>(d.module) + nt->OptionalHeader.AddressOfEntryPoint},
    };
    for (const auto &f : functions) {
        SCOPED_TRACE(f.name);
        const DWORD64 pc = reinterpret_cast<DWORD64>(f.address);
        DWORD64 base = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(pc, &base, nullptr);
        if (!entry) {
            const BYTE *code = static_cast<const BYTE *>(f.address);
            EXPECT_TRUE(StartsAsFramelessLeaf(code))
                << "no unwind entry, and its code starts with a frame: " << std::hex
                << unsigned(code[0]) << " " << unsigned(code[1]) << " " << unsigned(code[2]);
            continue;
        }
        EXPECT_EQ(base, reinterpret_cast<DWORD64>(d.module));
        EXPECT_LE(base + entry->BeginAddress, pc);
        EXPECT_GT(base + entry->EndAddress, pc);
    }
#endif
}

TEST(Exports, VersionResourceNamesTheDriver) {
    std::string path = ProgramFolder() + "\\Tavrek.dll";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    const char *keys[][2] = {
        {"OriginalFilename", "Tavrek.dll"},
        {"FileDescription", nullptr},
        {"FileVersion", nullptr},
        {"ProductVersion", nullptr},
    };
    for (auto &key : keys) {
        char query[128];
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", key[0]);
        char *value = nullptr;
        ASSERT_TRUE(VerQueryValueA(info.data(), query, reinterpret_cast<void **>(&value), &len))
            << key[0];
        if (key[1]) {
            EXPECT_STREQ(value, key[1]);
        } else {
            EXPECT_GT(strlen(value), 0u) << key[0];
        }
    }
}

// A pointer the driver must never read: any access faults.
char *const kUnreadable = reinterpret_cast<char *>(static_cast<uintptr_t>(8));

struct ArgRow {
    const char *what;
    int argc;
    const char *mode;  // argv[3]
    const char *extra; // argv[4]
    int result;
};

TEST(Arguments, CountAndModeAreCheckedBeforeAnythingIsOpened) {
    const ArgRow rows[] = {
        {"argc -1", -1, "ALL", nullptr, 0},
        {"argc 0", 0, "ALL", nullptr, 0},
        {"argc 2", 2, "ALL", nullptr, 0},
        {"argc 3 ignores argv[3]", 3, kUnreadable, nullptr, 1},
        {"ALL", 4, "ALL", nullptr, 1},
        {"ACTIVE", 4, "ACTIVE", nullptr, 1},
        {"all", 4, "all", nullptr, 1},
        {"Active", 4, "Active", nullptr, 1},
        {"aCtIvE", 4, "aCtIvE", nullptr, 1},
        {"empty mode", 4, "", nullptr, 0},
        {"other word", 4, "SOME", nullptr, 0},
        {"prefix of ACTIVE", 4, "ACT", nullptr, 0},
        {"ALL with a trailing blank", 4, "ALL ", nullptr, 0},
        {"argc 5 ignores argv[4]", 5, "ALL", kUnreadable, 1},
    };
    Scratch s;
    std::string plain;
    for (const ArgRow &row : rows) {
        SCOPED_TRACE(row.what);
        s.Init();
        s.SetActive({"d1\tALPHA"});
        s.SetReplica({"d2\tBETA"});
        const char *argv[] = {"Tavrek.dll", s.response.c_str(), s.tempDir.c_str(), row.mode,
                              row.extra};
        Outcome o = GetOriginal(row.argc, argv);
        EXPECT_EQ(o.result, row.result);
        if (row.result == 0) {
            EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_FALSE(PathExists(s.response)) << "response file created";
            EXPECT_TRUE(s.TempFiles().empty()) << "temporary file created";
            EXPECT_TRUE(s.Calls().empty()) << "family called: " << Join(s.Calls(), ",");
            continue;
        }
        // Every accepted mode gives the same list.
        ASSERT_EQ(s.TempFiles().size(), 1u);
        std::string list = ReadBytes(s.tempDir + "\\" + s.TempFiles()[0]);
        EXPECT_EQ(list, ListFileBytes({"d1\tALPHA", "d2\tBETA"}));
    }
}

// The mode word folds A to Z only, as names do: a locale the host has set
// changes neither which words are accepted nor which are refused. The
// letters beside I are the ones whose case differs between code pages
// (1254: 0xDD capital I with a dot, 0xFD small i without one).
TEST(Arguments, ModeWordsDoNotDependOnTheHostLocale) {
    const char *const locales[][3] = {
        {"French_France.1252", ".1252", "fr_FR.ISO-8859-1"},
        {"Turkish_Turkey.1254", ".1254", "tr_TR.ISO-8859-9"},
    };
    const struct {
        const char *mode;
        int result;
    } rows[] = {
        {"all", 1},       {"aCtIvE", 1}, {"ACTIVE", 1}, {"ACT\xDDVE", 0},
        {"act\xFDve", 0}, {"\xC0LL", 0}, {"\xE0ll", 0}, {"ACT\xCDVE", 0},
    };
    const std::string saved = setlocale(LC_ALL, nullptr);
    int tried = 0;
    Scratch s;
    for (const auto &names : locales) {
        const char *set = nullptr;
        for (const char *name : names)
            if ((set = setlocale(LC_ALL, name)) != nullptr)
                break;
        if (!set)
            continue;
        ++tried;
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(set) + ", mode " + row.mode);
            s.Init();
            const char *argv[] = {"Tavrek.dll", s.response.c_str(), s.tempDir.c_str(), row.mode};
            Outcome o = GetOriginal(4, argv);
            EXPECT_EQ(o.result, row.result);
            if (row.result == 0) {
                EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            }
        }
    }
    setlocale(LC_ALL, saved.c_str());
    if (tried == 0)
        GTEST_SKIP() << "neither a 1252 nor a 1254 locale can be set here";
}

} // namespace
