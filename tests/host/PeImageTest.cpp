// qelhost's reader of Windows image files: the machine and the import
// table of 32- and 64-bit images, and files that are damaged anywhere
// along the way, which it must refuse without reading past them.


#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PeImage.h"
#include "PeImageFiles.h"
#include "ScratchFolder.h"
#include "TestFiles.h"

namespace {

// The program's own scratch folder, removed at the end when all passed.
const std::string &Scratch() {
    return scratch::Root();
}

std::string Written(const std::string &name, const std::string &bytes) {
    const std::string path = Scratch() + "\\" + name;
    EXPECT_TRUE(testfiles::TryWriteBytes(path, bytes)) << path;
    return path;
}

// Copies the first importCount names, so that one comparison with a Layout's list checks count,
// order and letter case.
std::vector<std::string> Imports(const PeImage &image) {
    return std::vector<std::string>(image.imports, image.imports + image.importCount);
}

TEST(PeImage, ReadsMachineAndImportsOfBothKinds) {
    struct Row {
        const char *what;
        pefiles::Layout layout;
    };
    const Row rows[] = {
        {"32-bit x86", {0x014C, false, {"QelClient.dll", "KERNEL32.dll"}}},
        {"64-bit x64", {0x8664, true, {"QelCommon.dll", "msvcrt.dll", "KERNEL32.dll"}}},
        {"64-bit ARM", {0xAA64, true, {"QelComputerItem.dll"}}},
        {"no imports", {0x014C, false, {}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Written("image.dll", pefiles::Make(row.layout));
        PeImage image;
        ASSERT_EQ(PeRead(path.c_str(), &image), PE_OK);
        EXPECT_EQ(image.machine, row.layout.machine);
        EXPECT_EQ(image.is64, row.layout.is64 ? 1 : 0);
        EXPECT_EQ(Imports(image), row.layout.imports);
        EXPECT_EQ(image.importsTruncated, 0);
    }
}

TEST(PeImage, ALongTableIsCutAtTheLimit) {
    pefiles::Layout layout;
    // The numbers in the names show where the cut falls: the last three, from PE_MAX_IMPORTS on,
    // must be missing, and the last one kept is number PE_MAX_IMPORTS - 1.
    for (int i = 0; i < PE_MAX_IMPORTS + 3; ++i)
        layout.imports.push_back("Dll" + std::to_string(i) + ".dll");
    const std::string path = Written("long.dll", pefiles::Make(layout));
    PeImage image;
    // A cut table still counts as success; importsTruncated is what tells it from a complete one.
    ASSERT_EQ(PeRead(path.c_str(), &image), PE_OK);
    EXPECT_EQ(image.importCount, PE_MAX_IMPORTS);
    EXPECT_EQ(image.importsTruncated, 1);
    EXPECT_EQ(std::string(image.imports[PE_MAX_IMPORTS - 1]),
              "Dll" + std::to_string(PE_MAX_IMPORTS - 1) + ".dll");
}

// A DLL of this build, whose imports are known from how it is linked.
TEST(PeImage, ReadsARealDll) {
    const std::string path = testfiles::ProgramFolder() + "\\NeedsAbsent.dll";
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << path << " is not built";
    PeImage image;
    ASSERT_EQ(PeRead(path.c_str(), &image), PE_OK);
    EXPECT_EQ(image.machine, sizeof(void *) == 8 ? PE_MACHINE_AMD64 : PE_MACHINE_I386);
    EXPECT_EQ(image.is64, sizeof(void *) == 8 ? 1 : 0);
    const std::vector<std::string> imports = Imports(image);
    // Looked up one by one, since the linker and the C runtime may add further imports in an order
    // of their own.
    for (const char *name : {"QelAbsent.dll", "KERNEL32.dll"})
        EXPECT_NE(std::find(imports.begin(), imports.end(), name), imports.end()) << name;
}

std::vector<std::string> Names(const PeNames &names) {
    std::vector<std::string> list;
    for (size_t at = 0; at < names.size; at += strlen(names.text + at) + 1)
        list.push_back(names.text + at);
    return list;
}

// The functions a real DLL of this build imports from a DLL, and what it
// exports, as the loader sees them: by GetProcAddress for the exports.
TEST(PeImage, ReadsTheFunctionsARealDllImportsAndExports) {
    const std::string path = testfiles::ProgramFolder() + "\\NeedsAbsent.dll";
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << path << " is not built";
    PeNames names;
    ASSERT_EQ(PeReadImportedFunctions(path.c_str(), "qelabsent.DLL", &names), PE_OK);
    EXPECT_EQ(Names(names), std::vector<std::string>{"QelAbsentFunction"});
    EXPECT_TRUE(PeHasName(&names, "QelAbsentFunction"));
    EXPECT_FALSE(PeHasName(&names, "qelabsentfunction")); // as GetProcAddress counts case
    PeFreeNames(&names);
    ASSERT_EQ(PeReadImportedFunctions(path.c_str(), "Nowhere.dll", &names), PE_OK);
    EXPECT_EQ(names.count, 0u);
    PeFreeNames(&names);

    ASSERT_EQ(PeReadExports(path.c_str(), &names), PE_OK);
    const std::vector<std::string> exports = Names(names);
    PeFreeNames(&names);
    EXPECT_NE(std::find(exports.begin(), exports.end(), "NeedsAbsentProbe"), exports.end());
    // Every name is one GetProcAddress finds in the file as data.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const std::string &name : exports) {
        const FARPROC proc =
            name[0] == '#' ? GetProcAddress(module, MAKEINTRESOURCEA(std::stoul(name.substr(1))))
                           : GetProcAddress(module, name.c_str());
        EXPECT_NE(proc, nullptr) << name;
    }
    FreeLibrary(module);
}

// A made image without an export table exports nothing; one whose
// import table is cut gives PE_DAMAGED and no names.
TEST(PeImage, ExportsAndImportedFunctionsOfMadeImages) {
    pefiles::Layout layout;
    layout.imports = {"QelClient.dll"};
    const std::string good = pefiles::Make(layout);
    PeNames names;
    const std::string path = Written("made.dll", good);
    EXPECT_EQ(PeReadExports(path.c_str(), &names), PE_OK);
    EXPECT_EQ(names.count, 0u);
    EXPECT_EQ(PeReadImportedFunctions(path.c_str(), "QelClient.dll", &names), PE_OK);
    EXPECT_EQ(names.count, 0u); // its lookup table is empty
    const std::string cut = Written("cut.dll", good.substr(0, pefiles::kSectionFile + 10));
    EXPECT_EQ(PeReadImportedFunctions(cut.c_str(), "QelClient.dll", &names), PE_DAMAGED);
    EXPECT_EQ(names.text, nullptr);
    EXPECT_EQ(PeReadExports((Scratch() + "\\no-such.dll").c_str(), &names), PE_CANNOT_OPEN);
}

using pefiles::Put16;
using pefiles::Put32;

TEST(PeImage, RefusesWhatIsNotAWholeImage) {
    pefiles::Layout layout;
    layout.imports = {"QelClient.dll"};
    const std::string good = pefiles::Make(layout);
    const size_t section = pefiles::SectionHeaderAt(false);
    // Make puts the first descriptor at the start of the section's data, and a descriptor holds
    // the address of its name at byte 12: 0x200 + 12 is 524.
    const size_t nameRvaField = pefiles::kSectionFile + 12;

    struct Row {
        const char *what;
        std::string bytes;
        PeResult expected;
    };
    // A file without a whole PE signature is PE_NOT_PE; damage after the signature is PE_DAMAGED.
    // The good image has its signature at bytes 64 to 67: cut to 66 bytes it is no PE file, cut to
    // 128, inside the optional header, it is a damaged one.
    std::vector<Row> rows = {
        {"empty", "", PE_NOT_PE},
        {"text", "this is text, not a program\r\n", PE_NOT_PE},
        {"MZ only", "MZ", PE_NOT_PE},
        {"cut in the DOS header", good.substr(0, 0x30), PE_NOT_PE},
        {"cut before the PE signature", good.substr(0, pefiles::kPeHeader + 2), PE_NOT_PE},
        {"cut in the optional header", good.substr(0, pefiles::kOptionalHeader + 40), PE_DAMAGED},
        {"cut in the section table", good.substr(0, section + 20), PE_DAMAGED},
        {"cut in the import table", good.substr(0, pefiles::kSectionFile + 10), PE_DAMAGED},
    };
    {
        std::string b = good;
        // This offset plus the 24 bytes of signature and file header is 8 in 32-bit arithmetic, so
        // a bounds check that wraps would accept it.
        Put32(b, 0x3C, 0xFFFFFFF0); // e_lfanew far past the end
        rows.push_back({"PE header offset past the end", b, PE_NOT_PE});
    }
    {
        std::string b = good;
        b[pefiles::kOptionalHeader] = 0x07; // neither 0x10B nor 0x20B
        rows.push_back({"unknown optional header", b, PE_DAMAGED});
    }
    {
        std::string b = good;
        Put32(b, nameRvaField, 0x7FFFFFF0); // in no section
        rows.push_back({"name outside every section", b, PE_DAMAGED});
    }
    {
        std::string b = good;
        Put32(b, section + 16, 0x10); // the section's file data ends before the names
        rows.push_back({"name in memory only", b, PE_DAMAGED});
    }
    {
        std::string b = good;
        // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, which lies inside the file.
        Put32(b, section + 20, 0xFFFFFF00); // the section's data past the end
        rows.push_back({"section data past the end", b, PE_DAMAGED});
    }
    {
        // The name runs to the end of the file with no NUL.
        std::string b = good;
        const size_t at = b.find("QelClient.dll");
        b.resize(at + 13);
        // The file now ends at byte 573, which leaves the section 61 bytes. With the old size of
        // 512 the section itself would run past the end, and the row would no longer be about the
        // missing NUL.
        Put32(b, section + 16, static_cast<unsigned long>(b.size() - pefiles::kSectionFile));
        rows.push_back({"unterminated name", b, PE_DAMAGED});
    }
    {
        // Descriptors, all naming one DLL, without the all-zero end before
        // far more entries than any real table has.
        const size_t count = 5000;
        std::string b = good.substr(0, pefiles::kSectionFile);
        const size_t thunk = count * 20, name = thunk + 8;
        b.resize(pefiles::kSectionFile + name + 16, '\0');
        for (size_t i = 0; i < count; ++i) {
            const size_t d = pefiles::kSectionFile + i * 20;
            Put32(b, d, pefiles::kSectionRva + thunk);
            Put32(b, d + 12, pefiles::kSectionRva + name);
            Put32(b, d + 16, pefiles::kSectionRva + thunk);
        }
        b.replace(pefiles::kSectionFile + name, 5, "A.dll");
        // Both sizes grow to 100024 bytes to cover the name at 100008. With the good image's 512
        // that address would lie in no section, and the row would fail for the name and not for
        // the endless table.
        Put32(b, section + 8, static_cast<unsigned long>(name + 16));
        Put32(b, section + 16, static_cast<unsigned long>(name + 16));
        rows.push_back({"no end of the table", b, PE_DAMAGED});
    }
    {
        std::string b = good;
        // The section header's bytes are still in place, but with a count of 0 the import table's
        // address 0x1000 belongs to no section.
        Put16(b, pefiles::kPeHeader + 6, 0); // no sections, but an import table
        rows.push_back({"no sections", b, PE_DAMAGED});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Written("damaged.dll", row.bytes);
        PeImage image;
        EXPECT_EQ(PeRead(path.c_str(), &image), row.expected);
        // The count must stay within the limit after a refusal too.
        EXPECT_LE(image.importCount, PE_MAX_IMPORTS);
    }
}

TEST(PeImage, AFileThatCannotBeOpened) {
    PeImage image;
    EXPECT_EQ(PeRead((Scratch() + "\\no-such.dll").c_str(), &image), PE_CANNOT_OPEN);
}

} // namespace
