// QelCreateComputerList and QelDeleteComputerList: list file texts and
// the entries they give, large inputs, and the configured failures.
#include "Harness.h"

#include <string.h>

using namespace harness;
using namespace testfiles;
using contract::Entry;

namespace {

// A pointer value that must survive a call untouched.
ComputerList *const kUntouched =
    reinterpret_cast<ComputerList *>(static_cast<uintptr_t>(0x5A5A5A50));

struct Parsed {
    int result;
    DWORD error;
    ComputerList *list;
};

class ComputerItemTest : public FamilyTest {
protected:
    // The file's bytes parsed through a text-mode stream, as the driver
    // opens it.
    Parsed ParseBytes(const std::string &bytes) {
        WriteBytes(Path("list.txt"), bytes);
        FILE *stream = fopen(Path("list.txt").c_str(), "r");
        Parsed p = {0, 0, kUntouched};
        EXPECT_NE(stream, nullptr);
        if (!stream)
            return p;
        SetLastError(0xdeadbeef);
        p.result = f().createList(stream, &p.list);
        p.error = GetLastError();
        fclose(stream);
        return p;
    }
    void Delete(ComputerList **pp) {
        f().deleteList(pp);
        EXPECT_EQ(*pp, nullptr) << "QelDeleteComputerList left the pointer set";
    }
};

std::string Lines(const std::vector<Entry> &entries) {
    std::string text;
    for (const Entry &e : entries)
        text += e.detail + "\t" + e.name + "\n";
    return text;
}

TEST_F(ComputerItemTest, LinesGiveTheirEntries) {
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    struct Row {
        const char *what;
        std::string bytes;
        std::vector<Entry> entries;
    };
    const Row rows[] = {
        {"detail and name", "live-a\tALPHA\n", {{"live-a", "ALPHA"}}},
        {"tabs in the detail", "a\tb\t\tc\tNAME\n", {{"a\tb\t\tc", "NAME"}}},
        {"no tab: a name", "NAME\n", {{"", "NAME"}}},
        {"leading tab", "\tNAME\n", {{"", "NAME"}}},
        {"trailing tab: empty name", "detail\t\n", {{"detail", ""}}},
        {"lone tab", "\t\n", {{"", ""}}},
        {"spaces are text", " d \t N \n", {{" d ", " N "}}},
        {"blank lines skipped", "\n\nA\n\n\nd\tB\n\n", {{"", "A"}, {"d", "B"}}},
        {"CR LF", "d1\tA\r\nd2\tB\r\n", {{"d1", "A"}, {"d2", "B"}}},
        {"CR only", "d1\tA\rd2\tB\r", {{"d1", "A"}, {"d2", "B"}}},
        {"mixed line ends",
         "A\r\nB\rC\nD\r\r\nE",
         {{"", "A"}, {"", "B"}, {"", "C"}, {"", "D"}, {"", "E"}}},
        {"no final line end", "d\tA\nx\tB", {{"d", "A"}, {"x", "B"}}},
        {"empty file", "", {}},
        {"only line ends", "\r\n\n\r\r\n\n", {}},
        {"bytes above 127", "\xC9t\xE9\t\xC9L\xC8VE\n", {{"\xC9t\xE9", "\xC9L\xC8VE"}}},
        {"multi-megabyte detail", big + "\tNAME\nnext\tN2\n", {{big, "NAME"}, {"next", "N2"}}},
        {"multi-megabyte name", "d\t" + big + "\r\n" + big + "\n", {{"d", big}, {"", big}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Parsed p = ParseBytes(row.bytes);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.error, 0xdeadbeefu);
        ASSERT_NE(p.list, nullptr);
        ASSERT_NE(p.list, kUntouched);
        EXPECT_EQ(p.list->count, static_cast<int32_t>(row.entries.size()));
        EXPECT_EQ(stubcontrol::ListsOutstanding(), 1);
        std::vector<Entry> got = Entries(p.list);
        EXPECT_TRUE(got == row.entries) << Describe(got) << "\nexpected " << Describe(row.entries);
        Delete(&p.list);
    }
}

TEST_F(ComputerItemTest, MillionLinesAreRead) {
    std::string text;
    text.reserve(32 << 20);
    const int n = 1000000;
    for (int i = 0; i < n; ++i)
        text += "detail " + std::to_string(i) + "\tNAME-" + std::to_string(i) + "\n";
    Parsed p = ParseBytes(text);
    ASSERT_EQ(p.result, 1);
    ASSERT_EQ(p.list->count, n);
    for (int i : {0, 1, n / 2, n - 1}) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_STREQ(p.list->items[i]->detail, ("detail " + std::to_string(i)).c_str());
        EXPECT_STREQ(p.list->items[i]->name, ("NAME-" + std::to_string(i)).c_str());
    }
    Delete(&p.list);
}

TEST_F(ComputerItemTest, CallersStreamIsReadFromWhereItIsAndLeftOpen) {
    WriteBytes(Path("list.txt"), "skipped\tSKIP\nd\tKEEP\n");
    FILE *stream = fopen(Path("list.txt").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    char first[64];
    ASSERT_NE(fgets(first, sizeof first, stream), nullptr);
    ComputerList *list = nullptr;
    ASSERT_EQ(f().createList(stream, &list), 1);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"d", "KEEP"}})) << Describe(Entries(list));
    // Still open: the stream rewinds and reads again.
    EXPECT_EQ(fseek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(fgetc(stream), 's');
    EXPECT_EQ(fclose(stream), 0);
    Delete(&list);
}

TEST_F(ComputerItemTest, ConfiguredFailuresLeaveNullOrAPartialList) {
    std::vector<Entry> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back({"d" + std::to_string(i), "N" + std::to_string(i)});

    stubcontrol::Set("QELSTUB_PARSE_FAIL", "null");
    Parsed p = ParseBytes(Lines(ten));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.error, 0xdeadbeefu);
    EXPECT_EQ(p.list, nullptr);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);

    stubcontrol::Set("QELSTUB_PARSE_FAIL", "partial");
    p = ParseBytes(Lines(ten));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.error, 0xdeadbeefu);
    ASSERT_NE(p.list, nullptr);
    ASSERT_NE(p.list, kUntouched);
    std::vector<Entry> got = Entries(p.list);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), ten.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ten.begin()))
        << "not the first entries: " << Describe(got);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 1) << "a partial list is a list to release";
    Delete(&p.list);

    // Other values parse.
    for (const char *value : {"", "0", "NULL"}) {
        SCOPED_TRACE(std::string("QELSTUB_PARSE_FAIL=") + value);
        stubcontrol::Set("QELSTUB_PARSE_FAIL", value);
        p = ParseBytes(Lines(ten));
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(Entries(p.list), ten);
        Delete(&p.list);
    }
}

TEST_F(ComputerItemTest, NullArgumentsFailWithoutTouchingTheList) {
    ComputerList *list = kUntouched;
    SetLastError(0xdeadbeef);
    EXPECT_EQ(f().createList(nullptr, &list), 0);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(list, kUntouched);

    WriteBytes(Path("list.txt"), "d\tN\n");
    FILE *stream = fopen(Path("list.txt").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(f().createList(stream, nullptr), 0);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(fgetc(stream), 'd') << "the stream was read";
    fclose(stream);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
}

TEST_F(ComputerItemTest, DeleteAcceptsNull) {
    ComputerList *list = nullptr;
    f().deleteList(&list);
    EXPECT_EQ(list, nullptr);
    f().deleteList(nullptr);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
}

} // namespace
