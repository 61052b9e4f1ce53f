// What every family function leaves behind besides its result: one journal
// line, the thread's last-error value untouched, and the counters.
#include "Harness.h"
#include "QelCommon.h"
#include "QelStub.h"

// TAVREK_REQUEST_SIZE is the record's size in the journal's words.
static_assert(sizeof(ControlRequest) == (sizeof(void *) == 4 ? 60 : 72), "request size");

#include <process.h>
#include <string.h>

#include <functional>
#include <regex>

using namespace harness;
using namespace testfiles;

namespace {

class JournalTest : public FamilyTest {
protected:
    void SetUp() override {
        // Must come first: it creates the folder that Path builds on, and its ClearAll would drop
        // a journal setting made earlier.
        FamilyTest::SetUp();
        journal_ = Path("journal.txt");
        stubcontrol::Set("QELSTUB_JOURNAL", journal_);
    }
    std::vector<std::string> Journal() const { return stubcontrol::FileLines(journal_); }
    // A text-mode stream over the given list text; fclose it.
    FILE *Stream(const std::string &bytes) {
        WriteBytes(Path("list.txt"), bytes);
        FILE *stream = fopen(Path("list.txt").c_str(), "r");
        EXPECT_NE(stream, nullptr);
        return stream;
    }
    std::string journal_;
};

// Builds a request whose journal line shows a misplaced word at once, since plain words hold their
// own index. Words 5 and 10 are the two pointers, 11 is the buffer size and 12 the result.
// Together the assignments fill all 15 words, which matters because r starts uninitialized.
ControlRequest NumberedRequest(void *buffer) {
    // Word i holds i, field by field whatever the pointers' size.
    ControlRequest r;
    r.cbSize = sizeof r;
    r.dwArg1 = 1;
    r.dwArg2 = 2;
    r.dwArg3 = 3;
    r.dwArg4 = 4;
    r.dwResArg = 6;
    r.dwArg5 = 7;
    r.dwArg6 = 8;
    r.dwArg7 = 9;
    r.dwReserved = 13;
    r.dwRemoteResult = 14;
    r.ResType = "ACTIVECOMPUTERLIST";
    r.pBuffer = buffer;
    r.cbBuffer = 4096;
    // The journal prints words as unsigned decimals, so this one appears as 4294967295.
    r.dwQelResult = 0xFFFFFFFFu;
    return r;
}

// Runs a table of calls in order and compares the journal's new line after each. The steps share
// block, list, reply and r by reference, so many depend on the one before: the first freeAndClear
// logs block=ptr and clears the pointer, which is why the second logs block=null.
TEST_F(JournalTest, EachCallWritesItsOneLine) {
    void *block = nullptr;
    ComputerList *list = nullptr;
    char folder[QEL_PATH_SIZE];
    std::vector<char> reply(4096);
    // Two little-endian 32-bit words, 1 and 2, which the successful control step expects to see as
    // header=1,2.
    memcpy(reply.data(), "\x01\0\0\0\x02\0\0\0", 8);
    ControlRequest r;
    // Both control steps refill this same r rather than using a local one, so the address taken
    // here stays right for their expected lines.
    const std::string at = " request=" + stubcontrol::AddressText(&r);

    struct Step {
        std::function<void()> call;
        std::string line;
    };
    const Step steps[] = {
        {[&] { block = f().alloc(24); }, "QelAlloc cbSize=24 result=ptr"},
        {[&] {
             // Set and unset within the step, so that only this allocation is made to fail.
             stubcontrol::Set("QELSTUB_ALLOC_FAIL", "1");
             void *none = f().alloc(8);
             stubcontrol::Unset("QELSTUB_ALLOC_FAIL");
             EXPECT_EQ(none, nullptr);
         },
         "QelAlloc cbSize=8 result=null"},
        {[&] { f().alloc(-1); }, "QelAlloc cbSize=-1 result=null"},
        {[&] { f().freeAndClear(&block, 3); }, "QelFreeAndClear ppBlock=ptr block=ptr dwFlags=3"},
        {[&] { f().freeAndClear(&block, 0); }, "QelFreeAndClear ppBlock=ptr block=null dwFlags=0"},
        {[&] { f().freeAndClear(nullptr, 0xFFFFFFFFu); },
         "QelFreeAndClear ppBlock=null block=null dwFlags=4294967295"},
        {[&] { f().errorString(0x2001); }, "QelGetErrorString code=8193"},
        {[&] { f().errorString(0xFFFFFFFDu); }, "QelGetErrorString code=4294967293"},
        {[&] {
             // A root wins over the QELSTUB_NO_REPLICA that SetUp leaves set, hence result=1. The
             // next step runs with the root unset again and gets 0.
             stubcontrol::Set("QELSTUB_REPLICA_ROOT", "C:\\r");
             f().replicaFolder(folder, 2, "COMPUTERLIST");
             stubcontrol::Unset("QELSTUB_REPLICA_ROOT");
         },
         "QelGetReplicaFolder folder=ptr dwFlags=2 resName=COMPUTERLIST result=1"},
        {[&] { f().replicaFolder(folder, 0, nullptr); },
         "QelGetReplicaFolder folder=ptr dwFlags=0 resName=null result=0"},
        {[&] { f().replicaFolder(nullptr, 0, "X"); },
         "QelGetReplicaFolder folder=null dwFlags=0 resName=X result=0"},
        {[&] { f().log("Tavrek.cpp", 99, 1722, "x %d", 1); },
         "QelLog file=Tavrek.cpp line=99 error=1722"},
        {[&] { f().log(nullptr, -1, 0xFFFFFFFFu, "x"); },
         "QelLog file=null line=-1 error=4294967295"},
        {[&] { f().startup(); }, "QelStartup"},
        {[&] {
             r = NumberedRequest(reply.data());
             EXPECT_EQ(f().control(&r), 1);
         },
         "QelControl words=" TAVREK_REQUEST_SIZE ",1,2,3,4,ptr,6,7,8,9,ptr,4096,4294967295,13,14 "
         "ResType=ACTIVECOMPUTERLIST header=1,2 result=1" +
             at},
        {[&] {
             r = NumberedRequest(nullptr);
             // NumberedRequest already made the buffer null; with ResType null too, both pointer
             // words print as null, and there is no header to show.
             r.ResType = nullptr;
             EXPECT_EQ(f().control(&r), 0);
         },
         "QelControl words=" TAVREK_REQUEST_SIZE ",1,2,3,4,null,6,7,8,9,null,4096,4294967295,13,14 "
         "ResType=null header=none result=0" +
             at},
        {[&] { f().control(nullptr); },
         "QelControl words=none ResType=null header=none result=0 request=" +
             stubcontrol::AddressText(nullptr)},
        {[&] { f().cleanup(); }, "QelCleanup"},
        {[&] {
             // One line with a tab and one without; each counts as an entry, giving count=2.
             FILE *s = Stream("a\tA\nB\n");
             EXPECT_EQ(f().createList(s, &list), 1);
             fclose(s);
         },
         "QelCreateComputerList stream=ptr ppList=ptr result=1 count=2"},
        {[&] { f().deleteList(&list); }, "QelDeleteComputerList ppList=ptr list=ptr"},
        {[&] { f().deleteList(&list); }, "QelDeleteComputerList ppList=ptr list=null"},
        {[&] { f().deleteList(nullptr); }, "QelDeleteComputerList ppList=null list=null"},
        {[&] {
             // A partial failure returns 0 yet still hands back a list, here with one of the two
             // entries. The caller has to release it, which the next step does.
             stubcontrol::Set("QELSTUB_PARSE_FAIL", "partial");
             FILE *s = Stream("a\tA\nB\n");
             f().createList(s, &list);
             fclose(s);
             stubcontrol::Unset("QELSTUB_PARSE_FAIL");
         },
         "QelCreateComputerList stream=ptr ppList=ptr result=0 count=1"},
        {[&] { f().deleteList(&list); }, "QelDeleteComputerList ppList=ptr list=ptr"},
        {[&] {
             // This kind of failure hands back no list, so no delete step follows.
             stubcontrol::Set("QELSTUB_PARSE_FAIL", "null");
             FILE *s = Stream("a\tA\nB\n");
             f().createList(s, &list);
             fclose(s);
             stubcontrol::Unset("QELSTUB_PARSE_FAIL");
         },
         "QelCreateComputerList stream=ptr ppList=ptr result=0 count=0"},
        {[&] { f().createList(nullptr, &list); },
         "QelCreateComputerList stream=null ppList=ptr result=0 count=0"},
        {[&] {
             FILE *s = Stream("a\tA\n");
             f().createList(s, nullptr);
             fclose(s);
         },
         "QelCreateComputerList stream=ptr ppList=null result=0 count=0"},
        {[&] { f().journal("free text %d %s", 5, "x"); }, "free text 5 x"},
    };
    // Starts at zero because the fixture sets the journal path only after the base SetUp, and
    // nothing is called between that and the first step.
    size_t before = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.line);
        step.call();
        // The file is read again after each call, so a line must have reached it by the time the
        // call returns.
        std::vector<std::string> lines = Journal();
        // Catches a call that writes nothing as well as one that writes twice, for instance
        // through a nested call to another journaled function.
        ASSERT_EQ(lines.size(), before + 1) << "new lines:\n"
                                            << (lines.size() > before ? lines.back() : "(none)");
        EXPECT_EQ(lines.back(), step.line);
        before = lines.size();
    }
    // The deletes must have cleared the pointer, and the failed creates after them must not have
    // set it.
    EXPECT_EQ(list, nullptr);
}

TEST_F(JournalTest, NoJournalWhenTheVariableIsUnsetOrEmpty) {
    // The cast gives both elements the type const char *; a bare nullptr beside "" would not let
    // the list's type be deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        if (value)
            stubcontrol::Set("QELSTUB_JOURNAL", value);
        else
            stubcontrol::Unset("QELSTUB_JOURNAL");
        void *block = f().alloc(4);
        f().freeAndClear(&block, 0);
        f().startup();
        f().cleanup();
    }
    EXPECT_EQ(GetFileAttributesA(journal_.c_str()), INVALID_FILE_ATTRIBUTES) << "journal written";
}

// Threads calling all three stand-ins at once: every line whole, none lost.
struct ThreadWork {
    const Family *f;
    std::string listFile;
    int rounds;
    // Each thread counts in its own ThreadWork, so no lock is needed; the test reads the counts
    // after waiting for the threads.
    int failures;
};

// Makes seven journaled calls a round: alloc, freeAndClear, createList, deleteList, startup,
// control and cleanup. Failures are counted and the round goes on, so the number of lines stays
// the same even when a call fails.
unsigned __stdcall Worker(void *arg) {
    ThreadWork *w = static_cast<ThreadWork *>(arg);
    std::vector<char> reply(4096);
    for (int i = 0; i < w->rounds; ++i) {
        void *block = w->f->alloc(64);
        w->f->freeAndClear(&block, 0);
        FILE *s = fopen(w->listFile.c_str(), "r");
        ComputerList *list = nullptr;
        if (!s || !w->f->createList(s, &list))
            ++w->failures;
        if (s)
            fclose(s);
        // Runs after a failed create too, since that may have left a partial list; a null list is
        // accepted.
        w->f->deleteList(&list);
        // Zeroed so that the unused words print as 0, as the test's pattern expects.
        ControlRequest r = {};
        r.cbSize = sizeof r;
        r.ResType = "ACTIVECOMPUTERLIST";
        r.pBuffer = reply.data();
        r.cbBuffer = static_cast<uint32_t>(reply.size());
        w->f->startup();
        if (!w->f->control(&r))
            ++w->failures;
        w->f->cleanup();
    }
    return 0;
}

// Eight threads of 60 rounds with 7 lines each must leave exactly 3360 lines. The total shows lost
// or extra lines, and the pattern shows lines that were cut or mixed.
TEST_F(JournalTest, LinesOfConcurrentCallsStayWhole) {
    WriteBytes(Path("list.txt"), "d\tA\nd\tB\n");
    WriteBytes(Path("active.txt"), "live\tX\n");
    stubcontrol::Set("QELSTUB_ACTIVE_FILE", Path("active.txt"));
    const int kThreads = 8, kRounds = 60, kLinesPerRound = 7;
    // The vector gets its full size here and never grows, so the element addresses passed to the
    // threads stay valid.
    std::vector<ThreadWork> work(kThreads, ThreadWork{&f(), Path("list.txt"), kRounds, 0});
    std::vector<HANDLE> threads;
    for (ThreadWork &w : work)
        threads.push_back(
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Worker, &w, 0, nullptr)));
    for (HANDLE t : threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 120000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    for (const ThreadWork &w : work)
        EXPECT_EQ(w.failures, 0);

    // regex_match has to cover the entire line, so two calls run together on one line fail as
    // surely as a cut one. The request address differs between threads and is matched by its form
    // alone: 8 hex digits in a 32-bit build, 16 in a 64-bit one.
    const std::regex whole(
        "QelAlloc cbSize=64 result=ptr|QelFreeAndClear ppBlock=ptr block=ptr dwFlags=0|"
        "QelCreateComputerList stream=ptr ppList=ptr result=1 count=2|"
        "QelDeleteComputerList ppList=ptr list=ptr|QelStartup|QelCleanup|"
        "QelControl words=" TAVREK_REQUEST_SIZE
        "(,0){4},ptr(,0){4},ptr,4096,0,0,0 ResType=ACTIVECOMPUTERLIST header=0,0 result=1 "
        "request=0x[0-9A-F]{" +
        std::to_string(2 * sizeof(void *)) + "}");
    std::vector<std::string> lines = Journal();
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * kLinesPerRound));
    int broken = 0;
    // Each broken line is counted, but only the first five are printed.
    for (const std::string &line : lines)
        if (!std::regex_match(line, whole) && ++broken <= 5)
            ADD_FAILURE() << "broken journal line: " << line;
    EXPECT_EQ(broken, 0);
}

// Every function keeps the caller's last-error value, whatever it does
// inside, with the journal and log written, absent or unwritable; with
// QELSTUB_CHANGE_LAST_ERROR set, the five it names leave that number.
TEST_F(JournalTest, EveryFunctionKeepsTheThreadsLastError) {
    WriteBytes(Path("active.txt"), "live\tX\n");
    WriteBytes(Path("list.txt"), "d\tA\nd\tB\n");
    std::vector<char> reply(4096);
    const std::string listFile = Path("list.txt");

    DWORD changed = 0; // the number QELSTUB_CHANGE_LAST_ERROR holds; 0 if unset
    auto changes = [](const std::string &what) {
        for (const char *name : {"QelAlloc", "QelFreeAndClear", "QelGetErrorString", "QelCleanup",
                                 "QelDeleteComputerList"})
            if (what == name || what.rfind(std::string(name) + " ", 0) == 0)
                return true;
        return false;
    };
    // Calls fn with the sentinel set; the sentinel must come back.
    auto keeps = [&](const char *what, const std::function<void()> &fn) {
        SetLastError(0xdeadbeef);
        fn();
        const DWORD expected = changed && changes(what) ? changed : 0xdeadbeefu;
        EXPECT_EQ(GetLastError(), expected) << what;
    };
    struct Row {
        const char *what;
        std::function<void()> setup;
    };
    const Row configs[] = {
        {"journal and log written",
         [&] {
             stubcontrol::Set("QELSTUB_JOURNAL", journal_);
             stubcontrol::Set("QELSTUB_LOG", Path("log.txt"));
         }},
        {"no journal, no log",
         [] {
             stubcontrol::Unset("QELSTUB_JOURNAL");
             stubcontrol::Unset("QELSTUB_LOG");
         }},
        {"journal and log unwritable",
         [&] {
             stubcontrol::Set("QELSTUB_JOURNAL", Path("no-such-folder\\journal.txt"));
             stubcontrol::Set("QELSTUB_LOG", Path("no-such-folder\\log.txt"));
         }},
        {"QELSTUB_CHANGE_LAST_ERROR set",
         [&] {
             stubcontrol::Set("QELSTUB_JOURNAL", journal_);
             stubcontrol::Set("QELSTUB_LOG", Path("log.txt"));
             stubcontrol::Set("QELSTUB_CHANGE_LAST_ERROR", "0x2EC0FFEE");
             changed = 0x2EC0FFEE;
         }},
    };
    for (const Row &config : configs) {
        SCOPED_TRACE(config.what);
        config.setup();
        stubcontrol::Set("QELSTUB_ACTIVE_FILE", Path("active.txt"));

        void *block = nullptr;
        keeps("QelAlloc", [&] { block = f().alloc(32); });
        keeps("QelFreeAndClear", [&] { f().freeAndClear(&block, 0); });
        keeps("QelFreeAndClear of null", [&] { f().freeAndClear(&block, 0); });
        stubcontrol::Set("QELSTUB_ALLOC_FAIL", "1");
        keeps("QelAlloc failing", [&] { block = f().alloc(32); });
        stubcontrol::Unset("QELSTUB_ALLOC_FAIL");
        keeps("QelAlloc of nothing", [&] { block = f().alloc(0); });
        keeps("QelGetErrorString", [&] { f().errorString(QELSTUB_RESULT_UNREACHABLE); });
        keeps("QelGetErrorString of an unknown code", [&] { f().errorString(12345); });

        char folder[QEL_PATH_SIZE];
        keeps("QelGetReplicaFolder without a folder", [&] { f().replicaFolder(folder, 0, "R"); });
        stubcontrol::Set("QELSTUB_REPLICA_ROOT", "C:\\r");
        keeps("QelGetReplicaFolder from the root", [&] { f().replicaFolder(folder, 0, "R"); });
        stubcontrol::Set("QELSTUB_REPLICA_FOLDER", std::string(400, 'f'));
        keeps("QelGetReplicaFolder too long", [&] { f().replicaFolder(folder, 0, "R"); });
        stubcontrol::Unset("QELSTUB_REPLICA_FOLDER");
        stubcontrol::Unset("QELSTUB_REPLICA_ROOT");

        keeps("QelLog with a system text",
              [&] { f().log("a.cpp", 1, ERROR_FILE_NOT_FOUND, "m %d", 1); });
        keeps("QelLog without a system text", [&] { f().log("a.cpp", 1, 0x12345678, "m"); });
        keeps("QelStubJournal", [&] { f().journal("line"); });

        keeps("QelStartup", [&] { f().startup(); });
        keeps("QelControl succeeding", [&] {
            ControlRequest r = NumberedRequest(reply.data());
            EXPECT_EQ(f().control(&r), 1);
        });
        keeps("QelCleanup", [&] { f().cleanup(); });

        ComputerList *list = nullptr;
        FILE *s = fopen(listFile.c_str(), "r");
        ASSERT_NE(s, nullptr);
        keeps("QelCreateComputerList", [&] { EXPECT_EQ(f().createList(s, &list), 1); });
        fclose(s);
        keeps("QelDeleteComputerList", [&] { f().deleteList(&list); });
        keeps("QelDeleteComputerList of null", [&] { f().deleteList(&list); });
        keeps("QelCreateComputerList of a null stream", [&] { f().createList(nullptr, &list); });
        for (const char *failure : {"null", "partial"}) {
            stubcontrol::Set("QELSTUB_PARSE_FAIL", failure);
            s = fopen(listFile.c_str(), "r");
            ASSERT_NE(s, nullptr);
            keeps(failure, [&] { EXPECT_EQ(f().createList(s, &list), 0); });
            fclose(s);
            f().deleteList(&list);
        }
        stubcontrol::Unset("QELSTUB_PARSE_FAIL");

        keeps("QelStubBlocksOutstanding", [] { stubcontrol::BlocksOutstanding(); });
        keeps("QelStubListsOutstanding", [] { stubcontrol::ListsOutstanding(); });
    }
}

} // namespace
