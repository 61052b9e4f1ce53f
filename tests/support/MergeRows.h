// The rows of the merge: live and replicated lines ("detail<TAB>name", the
// name after the last tab) and the lines the list must hold, in order.
// The driver's suite runs them through the DLL and its files, the core's
// suite through the merge alone, so that both hold the same table; so
// too the rows of line feeds inside texts, the entries of the texts that
// end before a page without access and the check of the table's hashes.
#pragma once

#include "MergeContract.h"
#include "NameHash.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace mergerows {

struct Row {
    const char *what;
    std::vector<std::string> live;
    std::vector<std::string> replica;
    std::vector<std::string> expected;
};

inline const Row kRows[] = {
    {"names differ only in letter case: the live line wins",
     {"new\tHost-One"},
     {"old\thost-one", "old\tHOST-ONE"},
     {"new\tHost-One"}},
    {"replicated duplicates that are not live are all written, in order",
     {"x\tLIVE"},
     {"d1\tGONE", "d2\tgone", "d3\tGONE"},
     {"x\tLIVE", "d1\tGONE", "d2\tgone", "d3\tGONE"}},
    {"names match only as whole texts",
     {"l\tPC12"},
     {"a\tPC1", "b\tPC123", "c\tPC12 ", "d\tpc12"},
     {"l\tPC12", "a\tPC1", "b\tPC123", "c\tPC12 "}},
    {"live duplicates are all written",
     {"a\tDUP", "b\tdup", "c\tDUP"},
     {"z\tDUP"},
     {"a\tDUP", "b\tdup", "c\tDUP"}},
    {"no live entries: every replicated entry", {}, {"a\tONE", "b\tTWO"}, {"a\tONE", "b\tTWO"}},
    {"no replicated entries", {"a\tONE"}, {}, {"a\tONE"}},
    {"only A to Z fold: other letters stay apart",
     {"l\t\xC9TAGE-\xE4"},
     {"r\t\xE9tage-\xC4", "s\t\xC9TAGE-\xE4", "t\t\xE9TAGE-\xE4"},
     {"l\t\xC9TAGE-\xE4", "r\t\xE9tage-\xC4", "t\t\xE9TAGE-\xE4"}},
    // Upper and lower case of code page 1252 beyond A to Z: Y with
    // diaeresis, A grave, thorn, S caron.
    {"only A to Z fold: the letters of code page 1252 stay apart",
     {"l\t\x9F\xC0\xDE\x8A"},
     {"r\t\xFF\xE0\xFE\x9A", "s\t\x9F\xC0\xDE\x8A"},
     {"l\t\x9F\xC0\xDE\x8A", "r\t\xFF\xE0\xFE\x9A"}},
    {"the folded range ends at A and at Z",
     {"l\tAZ-A-Z"},
     {"r\taz-a-z", "s\tAz-a-Z"},
     {"l\tAZ-A-Z"}},
    // The neighbours of A to Z and a to z differ by the same 0x20.
    {"@ [ ` { are not letters", {"l\t@["}, {"r\t`[", "s\t@{", "t\t@["}, {"l\t@[", "r\t`[", "s\t@{"}},
    {"punctuation is not folded", {"l\tA[1]"}, {"r\ta{1}", "s\ta[1]"}, {"l\tA[1]", "r\ta{1}"}},
    {"details are written as they are, tabs included",
     {"a\tb\tONE"},
     {"c d\tTWO"},
     {"a\tb\tONE", "c d\tTWO"}},
    {"empty detail", {"\tONE"}, {"TWO"}, {"\tONE", "\tTWO"}},
    // Different names with the same hash under the driver's name hash,
    // found by brute force or by inverting its last steps;
    // NamesOfTheTableStillHaveTheirHashes says when the hash has changed
    // and new names must be found.
    {"a replicated name with a live name's hash is still written",
     {"l\tVLTLNJ7", "m\t4GF0MHA5JRQN"},
     {"r\tHEIA8I3", "s\theia8i3", "t\tvltlnj7", "u\tg7erm9f586pu", "v\t4gf0mha5jrqn"},
     {"l\tVLTLNJ7", "m\t4GF0MHA5JRQN", "r\tHEIA8I3", "s\theia8i3", "u\tg7erm9f586pu"}},
    {"live names with one hash, and their duplicates, are all live",
     {"a\tT09KCP132IHT", "b\tBHOZIB5IN1-D", "c\tt09kcp132iht", "d\tbhozib5in1-d"},
     {"r\tbhozib5in1-d", "s\tT09KCP132IHT", "t\tALHGVXM-4U1Q"},
     {"a\tT09KCP132IHT", "b\tBHOZIB5IN1-D", "c\tt09kcp132iht", "d\tbhozib5in1-d",
      "t\tALHGVXM-4U1Q"}},
    {"a live duplicate whose hash another live name shares",
     {"a\tALHGVXM-4U1Q", "b\tWMKS2210VSKV", "c\talhgvxm-4u1q"},
     {"r\twmks2210vskv", "s\tAlHgVxM-4u1Q", "t\tWMKS2210VSK"},
     {"a\tALHGVXM-4U1Q", "b\tWMKS2210VSKV", "c\talhgvxm-4u1q", "t\tWMKS2210VSK"}},
    // A lookup must weigh the names' lengths, not only the start they share.
    {"a replicated name that starts a live name with its hash is still written, and the other way round",
     {"l\tHOST-BDF03FS", "m\tHOST-D31"},
     {"r\tHOST-BDF", "s\thost-bdf03fs", "t\tHOST-D31K1IV", "u\thost-d31"},
     {"l\tHOST-BDF03FS", "m\tHOST-D31", "r\tHOST-BDF", "t\tHOST-D31K1IV"}},
    // An index that marks its empty slots with 0 must not take a name
    // whose hash is 0 for one.
    {"a live name whose hash is 0",
     {"l\t11FDZH2"},
     {"r\t11fdzh2", "s\t11FDZH"},
     {"l\t11FDZH2", "s\t11FDZH"}},
};

// The names of the rows above that must share a hash under the driver's
// name hash (src/NameHash.h), and the one that must hash to 0.
inline const char *const kSameHash[][2] = {
    {"VLTLNJ7", "HEIA8I3"},           {"4GF0MHA5JRQN", "G7ERM9F586PU"},
    {"T09KCP132IHT", "BHOZIB5IN1-D"}, {"ALHGVXM-4U1Q", "WMKS2210VSKV"},
    {"HOST-BDF", "HOST-BDF03FS"},     {"HOST-D31", "HOST-D31K1IV"}};
inline const char kZeroHash[] = "11FDZH2";

// Those names still share their hashes, or hash to 0, under the merge's
// own name hash as this program is built: a table that no longer meets
// its names' purpose fails there, not silently.
inline void ExpectNamesKeepTheirHashes() {
    for (const auto &pair : kSameHash)
        EXPECT_EQ(ScanName(pair[0]).hash, ScanName(pair[1]).hash)
            << pair[0] << " and " << pair[1]
            << " no longer share a hash under the driver's name hash: find new names";
    EXPECT_EQ(ScanName(kZeroHash).hash, 0u)
        << kZeroHash
        << " no longer hashes to 0 under the driver's name hash: find a new name by "
           "inverting the hash's last steps";
}

// Live entries with line feeds inside their texts, each written as the
// line end (so with CR LF one byte longer), and with lone CRs, which are
// not; each suite adds rows of its own at its chunks' ends.
struct LiveRow {
    std::string what;
    std::vector<contract::Entry> live;
};
inline std::vector<LiveRow> LineFeedRows() {
    const std::string feeds(200000, '\n'); // twice as long with CR LF: across a chunk's end
    return {
        {"a line feed in a detail and in a name",
         {{"seen\nyesterday", "HOST-1"}, {"plain", "HOST\n2"}, {"d", "ALPHA"}}},
        {"line feeds at the start and end of texts, and texts of nothing else",
         {{"\n", "\n"}, {"\nd\n", "\nHOST-3\n"}, {"\n\n", "x"}}},
        {"a CR LF and a lone CR inside texts", {{"a\r\nb", "HOST\r4"}, {"\r", "HOST-5\r\n"}}},
        {"line feeds across the chunk's end",
         {{"before", "HOST-6"}, {feeds, "FEEDS"}, {"after", "HOST\n7"}}},
    };
}

// The entries whose texts each suite places at a page's end, so that the
// terminator falls at every byte of the page's last word: for each length
// and each place of the terminator in that word, a live entry; its name
// in other letter case (live, so left out); a name one letter longer, one
// that differs in its last letter, and one with a line feed (all written).
inline void PageEndEntries(std::vector<contract::Entry> *livePtr,
                           std::vector<contract::Entry> *replicaPtr) {
    std::vector<contract::Entry> &live = *livePtr, &replica = *replicaPtr;
    const std::string letters = "QWERTYUIOPASDFGH";
    for (size_t length = 1; length <= 9; ++length) {
        for (size_t gap = 0; gap < 4; ++gap) {
            std::string name = letters.substr(gap, length);
            std::string lower = name;
            for (char &c : lower)
                c = static_cast<char>(c + ('a' - 'A'));
            std::string other = name;
            other.back() = 'Z';
            std::string fed = name;
            fed.insert(fed.size() / 2, "\n");
            const std::string detail = std::string(length + gap, 'd');
            live.push_back({detail, name});
            replica.push_back({"r" + detail, lower});
            replica.push_back({detail, lower + "x"});
            replica.push_back({"", other});
            replica.push_back({detail + "\n", fed});
        }
    }
}

} // namespace mergerows
