// The driver's face towards the host: name, usage text, version resource
// and the checks of the argument vector.
#include "DriverHarness.h"

#include <string.h>

using namespace harness;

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

TEST(Exports, UsageWritesTheTextOnlyIntoABufferOfAtLeast1024Bytes) {
    const Driver &d = LoadDriver();
    ASSERT_NE(d.usage, nullptr);
    const UsageRow rows[] = {
        {"null buffer", true, 4096, 0},
        {"size 0", false, 0, 0},
        {"size 1023", false, 1023, 0},
        {"size 1024", false, 1024, 1},
        {"size 2048", false, 2048, 1},
        {"size with its top bit set", false, 0x80000400u, 1},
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
        EXPECT_STREQ(buffer.c_str(), kUsageText);
        // Nothing beyond the terminator is written.
        size_t end = sizeof kUsageText;
        EXPECT_EQ(buffer.substr(end), std::string(4096 - end, '\xAA'));
    }
}

TEST(Exports, VersionResourceNamesTheDriver) {
#ifndef _WIN32
    GTEST_SKIP() << "a version resource is part of a Windows DLL only";
#else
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
#endif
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
            EXPECT_FALSE(FileExists(s.response)) << "response file created";
            EXPECT_TRUE(s.TempFiles().empty()) << "temporary file created";
            EXPECT_TRUE(s.Calls().empty()) << "family called: " << Join(s.Calls(), ",");
            continue;
        }
        // Every accepted mode gives the same list.
        ASSERT_EQ(s.TempFiles().size(), 1u);
        std::string list = ReadFile(s.tempDir + TAVREK_SEP + s.TempFiles()[0]);
        EXPECT_EQ(list, ListFileBytes({"d1\tALPHA", "d2\tBETA"}));
    }
}

} // namespace
