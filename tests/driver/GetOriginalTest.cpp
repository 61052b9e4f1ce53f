// One get-original request end to end: response output, temporary file,
// list file, the family calls in the journal, and each source of the list
// missing or failing. The log entries are GetOriginalLogTest.cpp's, the
// folders near MAX_PATH LongFolderTest.cpp's.
#include "FamilyCalls.h"
#include "FamilyFaults.h"
#include "GetOriginalChecks.h"
#include "Harness.h"
#include "StubControl.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

using namespace getoriginal;
using namespace harness;
using namespace testfiles;
using contract::Entry;
using familycalls::Live;
using familycalls::Replica;
using stubcontrol::Field;

namespace {

std::vector<std::string> Split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

TEST(GetOriginal, WritesTheResponseLinesAndTheMergedList) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    s.SetReplica(kReplica);

    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    ASSERT_EQ(o.result, 1) << "error " << o.error;

    std::string temp = OnlyTempFile(s);
    std::string name = temp.substr(temp.find_last_of('\\') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("JOX[0-9A-Fa-f]{1,4}\\.tmp"))) << name;
    // Text mode: CR LF on disk.
    EXPECT_EQ(ReadBytes(s.response), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL);
    EXPECT_EQ(ReadBytes(temp), ListFileBytes({"live-a\tALPHA", "live-b\tBRAVO", "old-c\tCHARLIE"}));
    EXPECT_TRUE(s.LogLines().empty()) << Join(s.LogLines(), "\n");
    ExpectNothingOutstanding();
}

TEST(GetOriginal, CallsTheFamilyInOrderWithTheDocumentedArguments) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    s.SetReplica(kReplica);
    ASSERT_EQ(GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()}).result, 1);

    std::vector<std::string> journal = s.JournalLines();
    ASSERT_EQ(Join(s.Calls(), ","), familycalls::Text(Live::Answers, Replica::Parsed))
        << Join(journal, "\n");
    EXPECT_EQ(Field(journal[0], "cbSize"), "262144");
    EXPECT_EQ(Field(journal[0], "result"), "ptr");

    const std::string &control = journal[2];
    std::vector<std::string> words = Split(Field(control, "words"), ',');
    ASSERT_EQ(words.size(), 15u) << control;
    // Words the driver sets; 6, 12, 13 and 14 are the client library's.
    const char *expected[15] = {TAVREK_REQUEST_SIZE,
                                "1",
                                "0",
                                "0",
                                "0",
                                "ptr",
                                nullptr,
                                "0",
                                "0",
                                "5",
                                "ptr",
                                "262144",
                                nullptr,
                                nullptr,
                                nullptr};
    for (int i = 0; i < 15; ++i) {
        if (expected[i]) {
            EXPECT_EQ(words[i], expected[i]) << "word " << i << " of " << control;
        }
    }
    EXPECT_EQ(Field(control, "ResType"), "ACTIVECOMPUTERLIST");
    EXPECT_EQ(Field(control, "header"), "1,0");

    EXPECT_EQ(Field(journal[4], "dwFlags"), "0");
    EXPECT_EQ(Field(journal[4], "resName"), "COMPUTERLIST");
    EXPECT_EQ(Field(journal[5], "stream"), "ptr");
    EXPECT_EQ(Field(journal[6], "list"), "ptr");
    EXPECT_EQ(Field(journal[7], "block"), "ptr");
    EXPECT_EQ(Field(journal[7], "dwFlags"), "0");
}

TEST(GetOriginal, NullResponseNameWritesToStandardOutputAndLeavesItOpen) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    std::string out = s.root + "\\stdout.txt";
    Outcome o;
    int after;
    {
        StdoutToFile capture(out);
        ASSERT_TRUE(capture.ok()) << out;
        o = GetOriginal({"Tavrek.dll", nullptr, s.tempDir.c_str()});
        after = fprintf(stdout, "still open\n");
    }

    ASSERT_EQ(o.result, 1) << "error " << o.error;
    EXPECT_GT(after, 0) << "standard output was closed";
    std::string temp = OnlyTempFile(s);
    EXPECT_EQ(ReadBytes(out), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL
                                                     "still open" TAVREK_TEXT_EOL);
    EXPECT_EQ(ReadBytes(temp), ListFileBytes(kActive));
}

TEST(GetOriginal, ResponseFileThatCannotBeOpenedStopsBeforeAnythingElse) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const std::string missingFolderFile = s.root + "\\no-such-folder\\response.txt";
    const std::string rows[] = {missingFolderFile, ""};
    for (const std::string &name : rows) {
        SCOPED_TRACE("response name \"" + name + "\"");
        SetLastError(0xdeadbeef);
        FILE *probe = fopen(name.c_str(), "w");
        DWORD expected = GetLastError();
        ASSERT_EQ(probe, nullptr);

        Outcome o = GetOriginal({"Tavrek.dll", name.c_str(), s.tempDir.c_str()});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, expected);
        EXPECT_TRUE(s.TempFiles().empty()) << Join(s.TempFiles(), ",");
        EXPECT_TRUE(s.Calls().empty()) << Join(s.Calls(), ",");
    }
}

// Each source of the list missing or failing, one row each: every
// outcome of the live side with the replicated list parsed, every outcome
// of the replicated side with the live list answered, and both missing.
// What each leaves comes from its row (FamilyCalls.h).
struct SourceRow {
    Live live;
    Replica replica;
};

std::vector<SourceRow> SourceRows() {
    std::vector<SourceRow> rows;
    for (Live live : familycalls::kEveryLive)
        rows.push_back({live, Replica::Parsed});
    for (Replica replica : familycalls::kEveryReplica)
        if (replica != Replica::Parsed)
            rows.push_back({Live::Answers, replica});
    rows.push_back({Live::Unreachable, Replica::NoFolder});
    return rows;
}

TEST(GetOriginal, EachMissingSourceLeavesTheOtherOne) {
    for (const SourceRow &row : SourceRows()) {
        SCOPED_TRACE(std::string(familycalls::Name(row.live)) + " / " +
                     familycalls::Name(row.replica));
        Scratch s;
        s.Init();
        s.SetActive(kActive);
        s.SetReplica(kReplica);
        familycalls::SetState(s, row.live, row.replica);

        Outcome o;
        {
            faultkit::FamilyFaults faults;
            faults.Arm(row.live);
            faults.Arm(row.replica);
            ASSERT_TRUE(faults.applied()) << "the driver does not import the failing call";
            o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        }
        EXPECT_EQ(o.result, 1) << "error " << o.error;
        std::string temp = OnlyTempFile(s);
        EXPECT_EQ(ReadBytes(s.response), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL);
        const std::vector<Entry> none;
        EXPECT_EQ(ReadBytes(temp),
                  MergedListBytes(familycalls::Row(row.live).listed ? Entries(kActive) : none,
                                  familycalls::Row(row.replica).listed ? Entries(kReplica) : none));
        EXPECT_EQ(Join(s.Calls(), ","), familycalls::Text(row.live, row.replica));
        EXPECT_EQ(s.LogLines().size(), familycalls::ControlFails(row.live) ? 1u : 0u)
            << Join(s.LogLines(), "\n");
        // The final release is made whatever the pointer holds; after a
        // failed query the pointer is already null.
        std::vector<std::string> journal = s.JournalLines();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(Field(journal.back(), "block"),
                  familycalls::BlockHeldToTheEnd(row.live) ? "ptr" : "null")
            << journal.back();
        ExpectNothingOutstanding();
    }
}

TEST(GetOriginal, ReplyTooLargeForTheBufferCountsAsNoLiveList) {
    Scratch s;
    s.Init();
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back("detail-of-computer-" + std::to_string(i) + "\tCOMPUTER-" +
                       std::to_string(i));
    s.SetActive(many);
    s.SetReplica(kReplica);
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    EXPECT_EQ(o.result, 1);
    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(ParseLog(log[0]).error, static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(ReadBytes(OnlyTempFile(s)), ListFileBytes(kReplica));
    ExpectNothingOutstanding();
}

} // namespace
