// QelCommon.dll: blocks, result texts, replica folders and the log.
#include "Harness.h"
#include "QelCommon.h"
#include "QelStub.h"

#include <limits.h>
#include <string.h>

#include <optional>
#include <regex>
#include <set>

using namespace harness;
using namespace testfiles;

namespace {

class CommonTest : public FamilyTest {};

TEST_F(CommonTest, AllocGivesWritableBlocksAndFreeReleasesThem) {
    const int sizes[] = {1, 60, 256 * 1024, 8 << 20};
    std::vector<void *> blocks;
    for (int size : sizes) {
        void *block = f().alloc(size);
        ASSERT_NE(block, nullptr) << "size " << size;
        memset(block, 0x5A, static_cast<size_t>(size));
        blocks.push_back(block);
        EXPECT_EQ(stubcontrol::BlocksOutstanding(), static_cast<int>(blocks.size()));
    }
    while (!blocks.empty()) {
        f().freeAndClear(&blocks.back(), 0);
        EXPECT_EQ(blocks.back(), nullptr);
        blocks.pop_back();
        EXPECT_EQ(stubcontrol::BlocksOutstanding(), static_cast<int>(blocks.size()));
    }
    // Nothing to release: no change, no crash.
    void *none = nullptr;
    f().freeAndClear(&none, 0);
    f().freeAndClear(nullptr, 0);
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
}

TEST_F(CommonTest, AllocFailsWhenConfiguredOrAskedForNothing) {
    struct Row {
        const char *allocFail; // null: unset
        int size;
        bool block;
    };
    const Row rows[] = {
        {"1", 16, false},          {"0", 16, true},     {"", 16, true},
        {"yes", 16, true},         {nullptr, 0, false}, {nullptr, -1, false},
        {nullptr, INT_MIN, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("QELSTUB_ALLOC_FAIL=") +
                     (row.allocFail ? row.allocFail : "(unset)") + ", size " +
                     std::to_string(row.size));
        if (row.allocFail)
            stubcontrol::Set("QELSTUB_ALLOC_FAIL", row.allocFail);
        else
            stubcontrol::Unset("QELSTUB_ALLOC_FAIL");
        void *block = f().alloc(row.size);
        EXPECT_EQ(block != nullptr, row.block);
        EXPECT_EQ(stubcontrol::BlocksOutstanding(), row.block ? 1 : 0);
        f().freeAndClear(&block, 0);
    }
}

TEST_F(CommonTest, EveryResultCodeHasItsOwnTextAndOthersTheGenericOne) {
    const uint32_t own[] = {QELSTUB_RESULT_OK,
                            QELSTUB_RESULT_BAD_REQUEST,
                            QELSTUB_RESULT_REPLY_TOO_LARGE,
                            QELSTUB_RESULT_UNREACHABLE,
                            QELSTUB_RESULT_NO_ACTIVE_LIST,
                            QELSTUB_RESULT_NO_MEMORY,
                            QELSTUB_RESULT_NOT_CONFIGURED};
    const uint32_t others[] = {1, 7, 0x2000, 0x2007, 0x800706BAu, 0xFFFFFFFDu};
    const char *generic = f().errorString(others[0]);
    ASSERT_NE(generic, nullptr);
    std::set<std::string> texts = {generic};
    for (uint32_t code : own) {
        const char *text = f().errorString(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(text[0], '\0') << code;
        EXPECT_TRUE(texts.insert(text).second)
            << "code " << code << " shares the text \"" << text << "\"";
        EXPECT_EQ(f().errorString(code), text) << "not a constant text";
    }
    for (uint32_t code : others)
        EXPECT_STREQ(f().errorString(code), generic) << code;
}

TEST_F(CommonTest, ReplicaFolderComesFromTheFolderOrTheRootVariable) {
    const std::string res = "COMPUTERLIST";
    // Roots whose folder text is exactly 259 and 260 characters long.
    const std::string rootFits = "C:\\" + std::string(259 - 3 - 1 - res.size() - 1, 'r');
    const std::string rootTooLong = rootFits + "r";
    struct Row {
        const char *what;
        std::optional<std::string> folder; // QELSTUB_REPLICA_FOLDER, none: unset
        std::string root;                  // QELSTUB_REPLICA_ROOT, empty: unset
        int result;
        std::string text;
    };
    // The separators the stand-in adds are the system's ("\\").
    const Row rows[] = {
        {"root without separator", {}, "C:\\replicas", 1, "C:\\replicas\\COMPUTERLIST\\"},
        {"root with backslash", {}, "C:\\replicas\\", 1, "C:\\replicas\\COMPUTERLIST\\"},
        {"root with slash", {}, "C:/replicas/", 1, "C:/replicas/COMPUTERLIST\\"},
        {"root of 259 characters", {}, rootFits, 1, rootFits + "\\COMPUTERLIST\\"},
        {"root of 260 characters", {}, rootTooLong, 0, ""},
        {"folder verbatim", "D:\\some where", "", 1, "D:\\some where"},
        {"folder before root", "D:\\f\\", "C:\\replicas", 1, "D:\\f\\"},
        {"folder empty: root", "", "C:\\replicas", 1, "C:\\replicas\\COMPUTERLIST\\"},
        {"folder of 259 characters", std::string(259, 'f'), "", 1, std::string(259, 'f')},
        {"folder of 260 characters", std::string(260, 'f'), "C:\\replicas", 0, ""},
        {"none", {}, "", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        stubcontrol::ClearAll();
        if (row.folder)
            stubcontrol::Set("QELSTUB_REPLICA_FOLDER", *row.folder);
        if (!row.root.empty())
            stubcontrol::Set("QELSTUB_REPLICA_ROOT", row.root);
        char folder[QEL_PATH_SIZE];
        memset(folder, 'Q', sizeof folder);
        const int result = f().replicaFolder(folder, 0, res.c_str());
        EXPECT_EQ(result, row.result);
        if (row.result) {
            ASSERT_NE(memchr(folder, '\0', sizeof folder), nullptr) << "no NUL in the buffer";
            EXPECT_EQ(std::string(folder), row.text);
        } else {
            EXPECT_EQ(std::string(folder, sizeof folder), std::string(sizeof folder, 'Q'))
                << "the buffer changed";
        }
    }
}

// Local time in the log's form.
std::string LocalTimeText() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char s[64]; // room for any WORD values the compiler can imagine
    snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    return s;
}

std::string FormatMessageText(DWORD error) {
    char text[1024] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    return text;
}

TEST_F(CommonTest, LogLineHoldsTimeSourceErrorTextAndMessage) {
    const std::string log = Path("log.txt");
    stubcontrol::Set("QELSTUB_LOG", log);
    const DWORD errors[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, 0, 0x12345678};
    const std::regex form(
        R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) src\\Thing\.cpp\(42\) error (\d+) \((.*)\): (.*)$)");
    for (DWORD error : errors) {
        SCOPED_TRACE("error " + std::to_string(error));
        scratch::Remove(log);
        const std::string before = LocalTimeText();
        const int ok = f().log("src\\Thing.cpp", 42, error, "open(\"%s\") = %d, 0x%08X, %s", "a b",
                               -5, 0xBEEFu, "end");
        const std::string after = LocalTimeText();
        EXPECT_EQ(ok, 1);

        std::vector<std::string> lines = stubcontrol::FileLines(log);
        ASSERT_EQ(lines.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
        EXPECT_LE(before, m[1].str());
        EXPECT_GE(after, m[1].str());
        EXPECT_EQ(m[2].str(), std::to_string(error));
        EXPECT_EQ(m[4].str(), "open(\"a b\") = -5, 0x0000BEEF, end");

        // The system's text without its line end and final period.
        const std::string text = m[3].str();
        const std::string system = FormatMessageText(error);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), ' ') << text;
        if (!system.empty()) {
            EXPECT_EQ(system.compare(0, text.size(), text), 0)
                << "\"" << text << "\" vs \"" << system << "\"";
        }
    }
}

TEST_F(CommonTest, LogAppendsWholeLinesOfAnyLength) {
    const std::string log = Path("log.txt");
    WriteBytes(log, "earlier entry\r\n");
    stubcontrol::Set("QELSTUB_LOG", log);
    const std::string longText(200000, 'm');
    EXPECT_EQ(f().log("a.cpp", 1, 0, "%s", longText.c_str()), 1);
    EXPECT_EQ(f().log("a.cpp", 2, 0, "short"), 1);
    std::vector<std::string> lines = stubcontrol::FileLines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier entry");
    ASSERT_GE(lines[1].size(), longText.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - longText.size() - 2), ": " + longText);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 7), ": short");
}

TEST_F(CommonTest, LogWithoutAWritableFileWritesNothing) {
    EXPECT_EQ(f().log("a.cpp", 1, 0, "nowhere"), 0);
    stubcontrol::Set("QELSTUB_LOG", Path("no-such-folder\\log.txt"));
    EXPECT_EQ(f().log("a.cpp", 1, 0, "nowhere"), 0);
    EXPECT_EQ(GetFileAttributesA(Path("no-such-folder").c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
