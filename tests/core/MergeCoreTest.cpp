// The merge alone (src/ComputerListMerge.h), fed item tables directly and
// read back through its sink: the bytes against the merge by its
// definition (tests/support/MergeContract.h) in both line ends, the
// pieces it hands out, a sink that refuses, and texts that end against a
// page without access. Natively under AddressSanitizer and valgrind, so
// that each read and write of the merge is checked where it happens.
#include "ComputerListMerge.h"
#include "GuardPages.h"
#include "MergeContract.h"
#include "MergeRows.h"
#include "SameBytes.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using contract::Entry;

// The test program is linked with --wrap=malloc (tests/core/CMakeLists.txt):
// every malloc of the merge comes here, and fails while gFailMalloc is set,
// so that the merge's ways without memory (its small chunk on the stack,
// every live name in turn instead of the index) run too.
namespace {
bool gFailMalloc = false;
int gMallocCalls = 0;
} // namespace

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
    if (!gFailMalloc)
        return __real_malloc(size);
    ++gMallocCalls;
    return nullptr;
}

namespace {

const char kLf[] = "\n";
const char kCrLf[] = "\r\n";
constexpr size_t kPiece = 4096; // every piece but the last: a multiple of it

// The line end as the merge takes it and as the contract writes it.
struct LineEnd {
    MergeLineEnd value;
    const char *bytes;
    const char *what;
};
const LineEnd kLineEnds[] = {{kMergeLineFeed, kLf, "LF"},
                             {kMergeCarriageReturnLineFeed, kCrLf, "CR LF"}};

// The ways the merge gets its memory.
struct Memory {
    bool fails;
    const char *what;
};
const Memory kMemories[] = {{false, "with memory"},
                            {true, "without memory: the chunk on the stack, no index"}};

// An item table of the entries, each text in a block of its own size, so
// that the address checker sees a read past its terminator.
class Items {
public:
    explicit Items(const std::vector<Entry> &entries) {
        for (const Entry &e : entries)
            records_.push_back({Text(e.name), Text(e.detail)});
        for (ComputerItem &record : records_)
            table_.push_back(&record);
    }
    // Records placed by the caller.
    explicit Items(std::vector<ComputerItem> records) : records_(std::move(records)) {
        for (ComputerItem &record : records_)
            table_.push_back(&record);
    }
    ComputerItem *const *table() const { return table_.empty() ? nullptr : table_.data(); }
    int count() const { return static_cast<int>(table_.size()); }

private:
    char *Text(const std::string &text) {
        texts_.emplace_back(new char[text.size() + 1]);
        memcpy(texts_.back().get(), text.c_str(), text.size() + 1);
        return texts_.back().get();
    }
    std::vector<std::unique_ptr<char[]>> texts_;
    std::vector<ComputerItem> records_;
    std::vector<ComputerItem *> table_;
};

// What the sink was handed, piece by piece; it refuses piece `refuse`
// (counted from 1; 0: none).
struct Sink {
    int refuse = 0;
    std::vector<size_t> pieces;
    std::string bytes;
    bool refused = false;
    int afterRefusal = 0; // pieces handed after the refusal
    int empty = 0;        // pieces of no bytes
};

int Take(void *context, const char *bytes, size_t size) {
    Sink *sink = static_cast<Sink *>(context);
    if (sink->refused)
        ++sink->afterRefusal;
    if (size == 0)
        ++sink->empty;
    sink->pieces.push_back(size);
    if (sink->refuse && static_cast<int>(sink->pieces.size()) == sink->refuse) {
        sink->refused = true;
        return 0;
    }
    sink->bytes.append(bytes, size);
    return 1;
}

int Merge(ComputerItem *const *live, int liveCount, ComputerItem *const *replica, int replicaCount,
          MergeLineEnd lineEnd, Sink *sink, bool failMalloc = false) {
    const MergeOutput out = {lineEnd, Take, sink};
    gFailMalloc = failMalloc;
    gMallocCalls = 0;
    const int result = MergeComputerLists(live, liveCount, replica, replicaCount, &out);
    gFailMalloc = false;
    return result;
}

int Merge(const Items &live, const Items &replica, MergeLineEnd lineEnd, Sink *sink,
          bool failMalloc = false) {
    return Merge(live.table(), live.count(), replica.table(), replica.count(), lineEnd, sink,
                 failMalloc);
}

// "" when every piece but the last is a whole multiple of kPiece and none
// is empty; else what is wrong.
std::string PieceProblems(const Sink &sink) {
    std::string problems;
    if (sink.empty)
        problems += std::to_string(sink.empty) + " pieces of no bytes; ";
    for (size_t i = 0; i + 1 < sink.pieces.size(); ++i)
        if (sink.pieces[i] % kPiece) {
            problems += "piece " + std::to_string(i + 1) + " of " +
                        std::to_string(sink.pieces.size()) + " has " +
                        std::to_string(sink.pieces[i]) + " bytes; ";
            break;
        }
    return problems;
}

// The merge of the entries in memory, with memory and without: its result
// 1, its pieces as they must be, and their bytes those of the contract.
void ExpectMerged(const std::vector<Entry> &live, const std::vector<Entry> &replica,
                  const LineEnd &lineEnd) {
    const Items liveItems(live), replicaItems(replica);
    const std::string expected = contract::MergedBytes(live, replica, lineEnd.bytes);
    for (const Memory &memory : kMemories) {
        SCOPED_TRACE(memory.what);
        Sink sink;
        ASSERT_EQ(Merge(liveItems, replicaItems, lineEnd.value, &sink, memory.fails), 1);
        if (memory.fails) {
            EXPECT_GT(gMallocCalls, 0) << "the merge never asked for memory";
        }
        EXPECT_EQ(PieceProblems(sink), "");
        EXPECT_TRUE(SameBytes(sink.bytes, expected));
    }
}

TEST(MergeCore, RowsOfTheMergeTableInBothLineEnds) {
    for (const LineEnd &lineEnd : kLineEnds)
        for (const Memory &memory : kMemories)
            for (const mergerows::Row &row : mergerows::kRows) {
                SCOPED_TRACE(std::string(row.what) + "; " + lineEnd.what + ", " + memory.what);
                const Items live(contract::EntriesOfLines(row.live));
                const Items replica(contract::EntriesOfLines(row.replica));
                Sink sink;
                ASSERT_EQ(Merge(live, replica, lineEnd.value, &sink, memory.fails), 1);
                // The row's own lines, and the contract's merge of its entries.
                std::string expected;
                for (const std::string &line : row.expected)
                    expected += line + lineEnd.bytes;
                EXPECT_TRUE(SameBytes(sink.bytes, expected));
                EXPECT_TRUE(SameBytes(sink.bytes,
                                      contract::MergedBytes(contract::EntriesOfLines(row.live),
                                                            contract::EntriesOfLines(row.replica),
                                                            lineEnd.bytes)));
                EXPECT_EQ(PieceProblems(sink), "");
            }
}

// The names of the table that must share a hash, or hash to 0, still do
// under the merge's own name hash: a table that no longer meets its
// names' purpose fails here, not silently.
TEST(MergeCore, NamesOfTheTableStillHaveTheirHashes) {
    mergerows::ExpectNamesKeepTheirHashes();
}

// Texts are read a word at a time, and the word that holds a terminator
// reaches past it. With each name and detail ending at every byte of the
// last word of a page, the terminator also the page's very last byte,
// before a page without access, the lists are still merged byte for byte;
// the bytes after each terminator are not zero, and not the same in the
// two lists, so that a hash or a copy that took them in would show. Texts
// of every length from 0 to 12 start at every byte of a word.
TEST(MergeCore, TextsEndingAtEveryByteBeforeAPageWithoutAccess) {
    std::vector<Entry> live, replica;
    mergerows::PageEndEntries(&live, &replica);
    PageEndTexts texts(2 * (live.size() + replica.size()));
    ASSERT_TRUE(texts.ok()) << "mmap or mprotect failed: " << strerror(errno);
    // Names and details each at every gap, in every pairing of the two.
    std::vector<ComputerItem> liveRecords, replicaRecords;
    size_t n = 0;
    for (const Entry &e : live) {
        liveRecords.push_back(
            {texts.Place(e.name, n % 4, 'L'), texts.Place(e.detail, n / 4 % 4, '\n')});
        ++n;
    }
    for (const Entry &e : replica) {
        replicaRecords.push_back(
            {texts.Place(e.name, n % 4, 'R'), texts.Place(e.detail, n / 4 % 4, 'r')});
        ++n;
    }
    const Items liveItems(liveRecords), replicaItems(replicaRecords);
    for (const LineEnd &lineEnd : kLineEnds)
        for (const Memory &memory : kMemories) {
            SCOPED_TRACE(std::string(lineEnd.what) + ", " + memory.what);
            Sink sink;
            ASSERT_EQ(Merge(liveItems, replicaItems, lineEnd.value, &sink, memory.fails), 1);
            EXPECT_EQ(PieceProblems(sink), "");
            EXPECT_TRUE(SameBytes(sink.bytes, contract::MergedBytes(live, replica, lineEnd.bytes)));
        }
}

// Tables of no entries: a null table, a count of 0 or less; a table of a
// count below 1 is never read, even where it lies on a page without
// access. Nothing is handed to the sink for no lines.
TEST(MergeCore, TablesOfNoEntries) {
    GuardedPages pages(1);
    ASSERT_TRUE(pages.ok()) << "mmap or mprotect failed: " << strerror(errno);
    ComputerItem *const *unreadable = reinterpret_cast<ComputerItem *const *>(pages.End(0));
    const Items one(std::vector<Entry>{{"d", "ONE"}});
    const struct {
        const char *what;
        ComputerItem *const *table;
        int count;
    } empties[] = {
        {"a null table of 0", nullptr, 0},
        {"a null table of -1", nullptr, -1},
        {"an unreadable table of 0", unreadable, 0},
        {"an unreadable table of -1", unreadable, -1},
        {"an unreadable table of INT_MIN", unreadable, INT_MIN},
    };
    for (const LineEnd &lineEnd : kLineEnds)
        for (const auto &empty : empties) {
            SCOPED_TRACE(std::string(empty.what) + ", " + lineEnd.what);
            const std::string line = std::string("d\tONE") + lineEnd.bytes;
            Sink both;
            EXPECT_EQ(
                Merge(empty.table, empty.count, empty.table, empty.count, lineEnd.value, &both), 1);
            EXPECT_TRUE(both.pieces.empty()) << both.pieces.size() << " pieces for no lines";
            Sink noLive;
            EXPECT_EQ(
                Merge(empty.table, empty.count, one.table(), one.count(), lineEnd.value, &noLive),
                1);
            EXPECT_EQ(noLive.bytes, line);
            Sink noReplica;
            EXPECT_EQ(Merge(one.table(), one.count(), empty.table, empty.count, lineEnd.value,
                            &noReplica),
                      1);
            EXPECT_EQ(noReplica.bytes, line);
            EXPECT_EQ(PieceProblems(noLive) + PieceProblems(noReplica), "");
        }
}

// The list leaves the merge in pieces: its chunk of 256 KiB (8 KiB on
// the stack without memory), the whole 4096-byte parts of it that go out
// at once. Lines of one length, started at every offset below it, end
// at, one before and one after each of those places; a line longer than
// a chunk crosses several of them. The names' lengths put their
// terminators, and so the line ends, at every byte of a word.
void ExpectLinesAroundEveryPieceBoundary(const LineEnd &lineEnd) {
    for (int digits = 4; digits <= 7; ++digits) {
        char text[32];
        auto name = [&](const char *letter, int number) {
            snprintf(text, sizeof text, "%s%0*d", letter, digits, number);
            return std::string(text);
        };
        const std::vector<Entry> live = {
            {"live-a", name("N", 1)}, {"live-b", "LONG-LIVE"}, {"live-c", name("n", 7)}};
        const size_t lineSize =
            contract::MergedBytes({}, {{"d", name("N", 0)}}, lineEnd.bytes).size();
        for (size_t shift = 0; shift < lineSize; ++shift) {
            SCOPED_TRACE("names of " + std::to_string(digits + 1) + " bytes, first line " +
                         std::to_string(shift) + " bytes longer");
            std::vector<Entry> replica = {{std::string(1 + shift, 'f'), "FIRST"}};
            for (int i = 0; i < 100000; ++i) {
                replica.push_back({"d", name("N", i % 10000)});
                if (i == 40000)
                    replica.push_back({std::string(600000 + shift, 'x'), "LONG"});
            }
            ExpectMerged(live, replica, lineEnd);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST(MergeCore, LinesAroundEveryPieceBoundaryWithLineFeeds) {
    ExpectLinesAroundEveryPieceBoundary(kLineEnds[0]);
}

TEST(MergeCore, LinesAroundEveryPieceBoundaryWithCarriageReturnLineFeeds) {
    ExpectLinesAroundEveryPieceBoundary(kLineEnds[1]);
}

// A text may hold line feeds: each is written as the line end, so with
// CR LF it grows by a byte, also where it meets a chunk's end or a
// piece's. `apart` puts the line feeds at every byte of a word.
TEST(MergeCore, LineFeedsInsideTextsAroundPieceBoundaries) {
    std::vector<mergerows::LiveRow> rows = mergerows::LineFeedRows();
    for (size_t chunk : {size_t(256 * 1024), size_t(8 * 1024), kPiece})
        for (size_t apart = 1; apart <= 4; ++apart)
            for (size_t offset = 0; offset < 8; ++offset) {
                // Each line end of the detail meets the chunk's (or a
                // piece's) end at another byte.
                std::string detail(chunk - 24 + offset, 'd');
                for (size_t at = detail.size() - 160; at < detail.size(); at += apart)
                    detail[at] = '\n';
                rows.push_back({"line feeds " + std::to_string(apart) + " bytes apart near byte " +
                                    std::to_string(chunk) + ", offset " + std::to_string(offset),
                                {{detail, "NEAR\nEND"}, {"next", "HOST-8"}}});
            }
    const std::vector<Entry> replica = {
        {"old", "host-1"}, {"old", "ALPHA"}, {"old", "GONE"}, {"old", "NEAR\nend"}};
    for (const LineEnd &lineEnd : kLineEnds)
        for (const mergerows::LiveRow &row : rows) {
            SCOPED_TRACE(row.what + "; " + lineEnd.what);
            ExpectMerged(row.live, replica, lineEnd);
        }
}

// A sink that refuses a piece: the merge hands nothing more, returns 0,
// and what it handed before is the list's start. For every piece in turn,
// and for none (one past the last).
TEST(MergeCore, ASinkThatRefusesAnyPieceStopsTheMerge) {
    for (const LineEnd &lineEnd : kLineEnds)
        for (const Memory &memory : kMemories) {
            SCOPED_TRACE(std::string(lineEnd.what) + ", " + memory.what);
            // Some 25 pieces either way: of 4 KiB without memory, larger with it.
            const int entries = memory.fails ? 5000 : 100000;
            std::vector<Entry> live, replica;
            for (int i = 0; i < 50; ++i)
                live.push_back({"live\nseen", "LIVE-" + std::to_string(i)});
            for (int i = 0; i < entries; ++i)
                replica.push_back({"gone", (i % 3 ? "GONE-" : "live-") + std::to_string(i % 60)});
            const Items liveItems(live), replicaItems(replica);
            const std::string expected = contract::MergedBytes(live, replica, lineEnd.bytes);
            Sink all;
            ASSERT_EQ(Merge(liveItems, replicaItems, lineEnd.value, &all, memory.fails), 1);
            ASSERT_TRUE(SameBytes(all.bytes, expected));
            const int pieces = static_cast<int>(all.pieces.size());
            ASSERT_GE(pieces, 3) << "too few pieces to refuse each of them";
            for (int refuse = 1; refuse <= pieces + 1; ++refuse) {
                SCOPED_TRACE("piece " + std::to_string(refuse) + " of " + std::to_string(pieces) +
                             " refused");
                Sink sink;
                sink.refuse = refuse;
                const int result =
                    Merge(liveItems, replicaItems, lineEnd.value, &sink, memory.fails);
                EXPECT_EQ(result, refuse <= pieces ? 0 : 1);
                EXPECT_EQ(sink.afterRefusal, 0) << "pieces handed after the refused one";
                EXPECT_EQ(sink.pieces.size(), static_cast<size_t>(std::min(refuse, pieces)));
                EXPECT_EQ(PieceProblems(sink), "");
                EXPECT_EQ(sink.bytes, expected.substr(0, sink.bytes.size()));
                if (refuse <= pieces) {
                    // Every piece before the refused one, as the whole run handed them.
                    size_t before = 0;
                    for (int i = 0; i + 1 < refuse; ++i)
                        before += all.pieces[static_cast<size_t>(i)];
                    EXPECT_EQ(sink.bytes.size(), before);
                }
            }
        }
}

} // namespace
