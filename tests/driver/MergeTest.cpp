// What the list file holds for given live and replicated lists.
#include "Countdown.h"
#include "DriverHeap.h"
#include "GuardPages.h"
#include "Harness.h"
#include "ImportPatch.h"
#include "Ledger.h"
#include "MergeRows.h"
#include "QelClient.h"
#include "SameBytes.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace harness;
using namespace testfiles;
using contract::Entry;
using faultkit::DriverHeap;

namespace {

std::string OnlyListFile(const Scratch &s) {
    const std::vector<std::string> files = s.TempFiles();
    if (files.size() != 1)
        return "<" + std::to_string(files.size()) + " temporary files>";
    return ReadBytes(s.tempDir + "\\" + files[0]);
}

// Every row, each in a scratch of its own.
void ExpectRows() {
    for (const mergerows::Row &row : mergerows::kRows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        s.Init();
        s.SetActive(row.live);
        s.SetReplica(row.replica);
        Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        ASSERT_EQ(o.result, 1) << "error " << o.error;
        std::vector<std::string> files = s.TempFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ReadBytes(s.tempDir + "\\" + files[0]), ListFileBytes(row.expected));
    }
}

// The host's locale set to one of code page 1252 for the object's life,
// the way a host may have set it before loading the driver; name() is ""
// where the system has none.
class Latin1Locale {
public:
    Latin1Locale() {
        saved_ = setlocale(LC_ALL, nullptr);
        const char *const names[] = {".1252"};
        for (const char *name : names)
            if (setlocale(LC_ALL, name)) {
                name_ = name;
                break;
            }
    }
    ~Latin1Locale() { setlocale(LC_ALL, saved_.c_str()); }
    const std::string &name() const { return name_; }

private:
    std::string saved_;
    std::string name_;
};

TEST(Merge, LiveEntriesFirstThenReplicatedOnesThatAreNotLive) {
    ExpectRows();
}

TEST(Merge, OnlyAToZFoldUnderALatin1Locale) {
    Latin1Locale locale;
    if (locale.name().empty())
        GTEST_SKIP() << "the system has no locale of code page 1252 (ISO-8859-1)";
    ExpectRows();
}

// Without memory of its own the driver compares every replicated name
// with the live ones in turn, without its index: the same rows hold there.
TEST(Merge, OnlyAToZFoldUnderALatin1LocaleWithoutAnIndex) {
    Latin1Locale locale;
    ASSERT_NE(locale.name(), "") << "setlocale(LC_ALL, \".1252\") failed";
    faultkit::Countdown none = faultkit::Always(); // outlives the heap that asks it
    DriverHeap heap(LoadDriver().module);
    heap.FailWhen([&none] { return none.Next(); });
    ASSERT_TRUE(heap.applied()) << "the driver imports no malloc or free";
    ExpectRows();
    EXPECT_GT(none.calls, 0)
        << "the driver never asked for memory: the rows did not reach the way without it";
    EXPECT_EQ(heap.Problems(), "");
}

// The names of the table that must share a hash, or hash to 0,
// still do under the driver's own name hash (src/NameHash.h): a table
// that no longer meets its names' purpose fails here, not silently.
TEST(Merge, NamesOfTheTableStillHaveTheirHashes) {
    mergerows::ExpectNamesKeepTheirHashes();
}

// Ends the whole program when a case does not end in time, so that a
// lookup that never ends shows at once and says where.
class Watchdog {
public:
    Watchdog(int seconds, const std::string &what)
        : thread_([this, seconds, what] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!wake_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "watchdog: %s did not end within %d s\n", what.c_str(), seconds);
                  fflush(stderr);
                  _Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_; // last: it uses the members above
};

// The driver's index of live names keeps at least half of its slots
// empty. With as many distinct names as that allows, every lookup of a
// name that is not live must still end.
TEST(Merge, IndexAsFullAsItsRuleAllowsEndsEveryLookup) {
    for (int distinct : {8, 16, 64, 1024, 4096}) {
        SCOPED_TRACE(std::to_string(distinct) + " distinct live names");
        std::vector<std::string> live, replica;
        char line[64];
        for (int i = 0; i < distinct; ++i) {
            snprintf(line, sizeof line, "live-%d\tHOST-%05d", i, i);
            live.push_back(line);
        }
        for (int i = 0; i < 2 * distinct; ++i) {
            // Every other one is live, in other letter case.
            snprintf(line, sizeof line, i % 2 ? "old-%d\tGONE-%05d" : "old-%d\thost-%05d", i,
                     i / 2);
            replica.push_back(line);
        }
        Scratch s;
        s.Init();
        stubcontrol::Set("QELSTUB_JOURNAL", "");
        s.SetActive(live);
        s.SetReplica(replica);
        Outcome o;
        {
            Watchdog dog(30, "a request with " + std::to_string(distinct) + " distinct live names");
            o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        }
        ASSERT_EQ(o.result, 1) << "error " << o.error;
        std::vector<std::string> expected = live;
        for (size_t i = 1; i < replica.size(); i += 2)
            expected.push_back(replica[i]);
        EXPECT_TRUE(SameBytes(OnlyListFile(s), ListFileBytes(expected)));
    }
}

// The list reaches the file in pieces: the driver's chunk of 256 KiB, the
// part of it that goes out at once, the runtime's buffer of 4 KiB. Lines
// of one length, started at every offset below it, end at, one before and
// one after each of those places; a line longer than a chunk crosses
// several of them. The names' lengths put their terminators, and so the
// line ends, at every byte of a word. `problems` (if given) says after
// each request what went wrong with the driver's memory.
void ExpectLinesAroundEveryChunkBoundary(const std::function<std::string()> &problems = nullptr) {
    Scratch s;
    s.Init();
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    for (int digits = 4; digits <= 7; ++digits) {
        char line[32];
        auto name = [&](const char *letter, int number) {
            snprintf(line, sizeof line, "%s%0*d", letter, digits, number);
            return std::string(line);
        };
        const std::vector<std::string> live = {"live-a\t" + name("N", 1), "live-b\tLONG-LIVE",
                                               "live-c\t" + name("n", 7)};
        s.SetActive(live);
        const size_t lineSize = ListFileBytes({"d\t" + name("N", 0)}).size();
        for (size_t shift = 0; shift < lineSize; ++shift) {
            SCOPED_TRACE("names of " + std::to_string(digits + 1) + " bytes, first line " +
                         std::to_string(shift) + " bytes longer");
            std::vector<std::string> replica = {std::string(1 + shift, 'f') + "\tFIRST"};
            for (int i = 0; i < 100000; ++i) {
                replica.push_back("d\t" + name("N", i % 10000));
                if (i == 40000)
                    replica.push_back(std::string(600000 + shift, 'x') + "\tLONG");
            }
            s.SetReplica(replica);
            for (const std::string &f : s.TempFiles())
                scratch::Remove(s.tempDir + "\\" + f);
            const Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
            ASSERT_EQ(o.result, 1) << "error " << o.error;
            if (problems) {
                EXPECT_EQ(problems(), "");
            }
            ASSERT_TRUE(
                SameBytes(OnlyListFile(s), MergedListBytes(Entries(live), Entries(replica))));
        }
    }
}

TEST(Merge, LinesAroundEveryChunkBoundaryAreWrittenByteForByte) {
    ExpectLinesAroundEveryChunkBoundary();
}

// The same with the chunk's end against a page that cannot be touched, so
// that a step past it shows, however few bytes it writes there.
TEST(Merge, LinesAroundEveryChunkBoundaryStayInsideTheChunk) {
    DriverHeap heap(LoadDriver().module);
    ASSERT_TRUE(heap.applied()) << "the driver imports no malloc or free";
    int given = 0;
    ExpectLinesAroundEveryChunkBoundary([&heap, &given] {
        given += faultkit::TheLedger().taken(faultkit::kMallocBlock);
        return heap.Problems();
    });
    EXPECT_GT(given, 0) << "the driver took no block of the guarded heap";
}

// And with every allocation failing: the driver's small chunk on the
// stack is filled and written out many times over.
TEST(Merge, LinesAroundEveryChunkBoundaryWithoutMemory) {
    faultkit::Countdown none = faultkit::Always(); // outlives the heap that asks it
    DriverHeap heap(LoadDriver().module);
    heap.FailWhen([&none] { return none.Next(); });
    ASSERT_TRUE(heap.applied()) << "the driver imports no malloc or free";
    ExpectLinesAroundEveryChunkBoundary([&heap] { return heap.Problems(); });
    EXPECT_GT(none.calls, 0) << "the driver never asked for memory";
}

// The service's texts may hold line feeds; text mode writes each as CR LF
// (on Windows), and so must the driver, also where the longer line end
// meets a chunk's end: its large one, placed against a page that cannot
// be touched, and its small one on the stack, when there is no memory.
// The reply comes from a stand-in of QelControl patched into the driver's
// imports, since the family's stand-in cannot put a line feed into a text.
std::vector<Entry> gReply;
std::vector<ComputerItem> gReplyItems;
std::vector<ComputerItem *> gReplyTable;

// A reply as the service lays it out: a table of the items, in the
// request's buffer.
int ReplyWith(ControlRequest *request, std::vector<ComputerItem> &items,
              std::vector<ComputerItem *> &table) {
    table.clear();
    for (ComputerItem &item : items)
        table.push_back(&item);
    ComputerList *reply = static_cast<ComputerList *>(request->pBuffer);
    reply->items = table.data();
    reply->count = static_cast<int32_t>(table.size());
    return 1;
}

int ReplyWithTheTexts(ControlRequest *request) {
    gReplyItems.clear();
    for (Entry &e : gReply)
        gReplyItems.push_back({&e.name[0], &e.detail[0]});
    return ReplyWith(request, gReplyItems, gReplyTable);
}

TEST(Merge, LineFeedsInsideTheServiceTextsAreWrittenAsTextModeWritesThem) {
    decltype(&QelControl) realControl = nullptr;
    const ImportPatchRow reply[] = {
        {"QelClient.dll", "QelControl", &ReplyWithTheTexts, &realControl}};
    ImportPatches patch(LoadDriver().module, reply);
    ASSERT_TRUE(patch.applied()) << "the driver imports no QelControl";
    std::vector<mergerows::LiveRow> rows = mergerows::LineFeedRows();
    for (size_t apart = 1; apart <= 4; ++apart) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // Each line end of the detail meets the chunk's end at another
            // byte; `apart` puts the line feeds at every byte of a word.
            std::string detail(262144 - 24 + offset, 'd');
            for (size_t at = detail.size() - 160; at < detail.size(); at += apart)
                detail[at] = '\n';
            rows.push_back({"line feeds " + std::to_string(apart) +
                                " bytes apart near the chunk's end, offset " +
                                std::to_string(offset),
                            {{detail, "NEAR\nEND"}, {"next", "HOST-8"}}});
        }
    }
    Scratch s;
    s.Init();
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    s.SetReplica({"old\thost-1", "old\tALPHA", "old\tGONE", "old\tNEAR"});
    const std::vector<Entry> replica = {
        {"old", "host-1"}, {"old", "ALPHA"}, {"old", "GONE"}, {"old", "NEAR"}};
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "the chunk against a page without access"
                            : "no memory: the chunk on the stack");
        DriverHeap heap(LoadDriver().module);
        if (!memory)
            heap.FailWhen([] { return true; });
        ASSERT_TRUE(heap.applied()) << "the driver imports no malloc or free";
        for (const mergerows::LiveRow &row : rows) {
            SCOPED_TRACE(row.what);
            gReply = row.live;
            for (const std::string &f : s.TempFiles())
                scratch::Remove(s.tempDir + "\\" + f);
            const Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
            ASSERT_EQ(o.result, 1) << "error " << o.error;
            EXPECT_EQ(heap.Problems(), "");
            EXPECT_TRUE(SameBytes(OnlyListFile(s), MergedListBytes(row.live, replica)));
        }
    }
}

// Texts are read a word at a time, and the word that holds a terminator
// reaches past it. With each text ending at every byte of the last word
// of a page, before a page that cannot be read, the lists are still
// merged and written byte for byte; the bytes after each terminator are
// not zero, and not the same in the two lists, so that a hash or a copy
// that took them in would show. The replicated list comes from a stand-in
// of the parser patched into the driver's imports, as the reply does
// above, so that its names can also hold line feeds.
std::vector<ComputerItem> gLiveItems, gParsedItems;
std::vector<ComputerItem *> gLiveTable, gParsedTable;
ComputerList gParsed;

int ReplyWithTheItems(ControlRequest *request) {
    return ReplyWith(request, gLiveItems, gLiveTable);
}

int __cdecl ParseIntoTheItems(FILE *, ComputerList **list) {
    gParsedTable.clear();
    for (ComputerItem &item : gParsedItems)
        gParsedTable.push_back(&item);
    gParsed = {};
    gParsed.items = gParsedTable.data();
    gParsed.count = static_cast<int32_t>(gParsedTable.size());
    *list = &gParsed;
    return 1;
}

void __cdecl KeepTheItems(ComputerList **list) {
    *list = nullptr;
}

TEST(Merge, TextsEndingAtEveryByteBeforeAnUnreadablePage) {
    const HMODULE driver = LoadDriver().module;
    const ImportPatchRow rows[] = {
        {"QelClient.dll", "QelControl", &ReplyWithTheItems, nullptr},
        {"QelComputerItem.dll", "QelCreateComputerList", &ParseIntoTheItems, nullptr},
        {"QelComputerItem.dll", "QelDeleteComputerList", &KeepTheItems, nullptr},
    };
    const ImportPatches patches(driver, rows);
    ASSERT_TRUE(patches.applied()) << "the driver imports no " << patches.missing();

    std::vector<Entry> live, replica;
    mergerows::PageEndEntries(&live, &replica);
    PageEndTexts texts(2 * (live.size() + replica.size()));
    ASSERT_TRUE(texts.ok()) << "VirtualAlloc or VirtualProtect failed: " << GetLastError();
    gLiveItems.clear();
    gParsedItems.clear();
    size_t n = 0;
    for (const Entry &e : live) {
        const size_t gap = n++ % 4;
        gLiveItems.push_back({texts.Place(e.name, gap, 'L'), texts.Place(e.detail, 3 - gap, '\n')});
    }
    for (const Entry &e : replica) {
        const size_t gap = n++ % 4;
        gParsedItems.push_back(
            {texts.Place(e.name, gap, 'R'), texts.Place(e.detail, 3 - gap, 'r')});
    }

    Scratch s;
    s.Init();
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    s.SetReplica({"the stand-in above gives the list"});
    const Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    ASSERT_EQ(o.result, 1) << "error " << o.error;
    EXPECT_TRUE(SameBytes(OnlyListFile(s), MergedListBytes(live, replica)));
}

} // namespace
