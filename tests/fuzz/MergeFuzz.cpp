// The merge on item tables made from the input, in memory: its bytes must
// be the merge by its definition (tests/support/MergeContract.h), every
// piece but the last a whole multiple of 4096 bytes, and a refused piece
// the last one it hands out.
//
// Input: byte 0 holds the choices below, byte 1 says where the rest splits
// into the live list's text and the replicated one's; the texts are read
// by the list rules (FuzzLists.h).
#include "ComputerListMerge.h"
#include "FuzzLists.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Byte 0: the low four bits pick the live count (0: 0, 1: -1, 2: the first
// entry only, else all of them); the others, one choice each.
constexpr unsigned kCrLf = 0x10;       // CR LF line ends, else LF
constexpr unsigned kNullTables = 0x20; // a table of no entries is null
constexpr unsigned kLineFeeds = 0x40;  // every VT in a text is an LF
constexpr unsigned kRefuse = 0x80;     // the sink refuses piece 1 to 4 (byte 1)

// An item table of the entries, each text in a block of its own size.
struct Items {
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<ComputerItem> records;
    std::vector<ComputerItem *> table;

    Items(const std::vector<contract::Entry> &entries) {
        records.reserve(entries.size());
        for (const contract::Entry &e : entries)
            records.push_back({Text(e.name), Text(e.detail)});
        for (ComputerItem &record : records)
            table.push_back(&record);
    }
    char *Text(const std::string &text) {
        texts.emplace_back(new char[text.size() + 1]);
        memcpy(texts.back().get(), text.c_str(), text.size() + 1);
        return texts.back().get();
    }
};

struct Sink {
    size_t refuse; // the piece refused, from 1; 0 for none
    std::vector<size_t> pieces;
    std::string bytes;
};

int Take(void *context, const char *bytes, size_t size) {
    Sink *sink = static_cast<Sink *>(context);
    if (sink->refuse && sink->pieces.size() >= sink->refuse) {
        fprintf(stderr, "a piece handed after the refused one\n");
        abort();
    }
    sink->pieces.push_back(size);
    if (sink->pieces.size() == sink->refuse)
        return 0;
    sink->bytes.append(bytes, size);
    return 1;
}

std::vector<contract::Entry> WithLineFeeds(std::vector<contract::Entry> entries) {
    for (contract::Entry &e : entries)
        for (std::string *text : {&e.detail, &e.name})
            for (char &c : *text)
                if (c == '\v')
                    c = '\n';
    return entries;
}

[[noreturn]] void Differs(const char *what, const std::string &actual,
                          const std::string &expected) {
    fprintf(stderr, "%s\n--- got (%zu bytes):\n%s\n--- expected (%zu bytes):\n%s\n", what,
            actual.size(), actual.c_str(), expected.size(), expected.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384) // the merge by its definition is quadratic
        return -1;
    const unsigned choices = data[0];
    const size_t rest = size - 2;
    const size_t split = rest * data[1] / 255;
    const std::string liveText(reinterpret_cast<const char *>(data) + 2, split);
    const std::string replicaText(reinterpret_cast<const char *>(data) + 2 + split, rest - split);

    std::vector<contract::Entry> live = fuzzlists::AsHandedOver(fuzzlists::Parse(liveText));
    std::vector<contract::Entry> replica = fuzzlists::AsHandedOver(fuzzlists::Parse(replicaText));
    if (choices & kLineFeeds) {
        live = WithLineFeeds(live);
        replica = WithLineFeeds(replica);
    }
    const Items liveItems(live), replicaItems(replica);
    int liveCount = static_cast<int>(live.size());
    switch (choices % 16) {
    case 0:
        liveCount = 0;
        live.clear();
        break;
    case 1:
        liveCount = -1;
        live.clear();
        break;
    case 2:
        if (liveCount > 1) {
            liveCount = 1;
            live.resize(1);
        }
        break;
    }
    const int replicaCount = static_cast<int>(replica.size());
    const bool nullTables = choices & kNullTables;
    ComputerItem *const *liveTable =
        nullTables && liveCount <= 0 ? nullptr : liveItems.table.data();
    ComputerItem *const *replicaTable =
        nullTables && replicaCount == 0 ? nullptr : replicaItems.table.data();

    const bool crLf = choices & kCrLf;
    Sink sink = {choices & kRefuse ? size_t(data[1] % 4 + 1) : 0, {}, {}};
    const MergeOutput out = {crLf ? kMergeCarriageReturnLineFeed : kMergeLineFeed, Take, &sink};
    const int result = MergeComputerLists(liveTable, liveCount, replicaTable, replicaCount, &out);

    const std::string expected = contract::MergedBytes(live, replica, crLf ? "\r\n" : "\n");
    for (size_t i = 0; i < sink.pieces.size(); ++i)
        if (sink.pieces[i] == 0 || (i + 1 < sink.pieces.size() && sink.pieces[i] % 4096)) {
            fprintf(stderr, "piece %zu of %zu has %zu bytes\n", i + 1, sink.pieces.size(),
                    sink.pieces[i]);
            abort();
        }
    const bool refused = sink.refuse && sink.pieces.size() == sink.refuse;
    if (result != (refused ? 0 : 1)) {
        fprintf(stderr, "the merge gave %d after %zu pieces, piece %zu refused\n", result,
                sink.pieces.size(), sink.refuse);
        abort();
    }
    if (refused ? expected.compare(0, sink.bytes.size(), sink.bytes) != 0 : sink.bytes != expected)
        Differs(refused ? "the pieces before the refused one are not the list's start"
                        : "the merge differs from the merge by its definition",
                sink.bytes, expected);
    return 0;
}
