// What the list file holds for given live and replicated lists.
#include "DriverHarness.h"

using namespace harness;

namespace {

struct MergeRow {
    const char *what;
    std::vector<std::string> live;
    std::vector<std::string> replica;
    std::vector<std::string> expected;
};

TEST(Merge, LiveEntriesFirstThenReplicatedOnesThatAreNotLive) {
    const MergeRow rows[] = {
        {"names differ only in letter case: the live line wins",
         {"new\tHost-One"}, {"old\thost-one", "old\tHOST-ONE"}, {"new\tHost-One"}},
        {"replicated duplicates that are not live are all written, in order",
         {"x\tLIVE"}, {"d1\tGONE", "d2\tgone", "d3\tGONE"}, {"x\tLIVE", "d1\tGONE", "d2\tgone", "d3\tGONE"}},
        {"names match only as whole texts",
         {"l\tPC12"}, {"a\tPC1", "b\tPC123", "c\tPC12 ", "d\tpc12"}, {"l\tPC12", "a\tPC1", "b\tPC123", "c\tPC12 "}},
        {"live duplicates are all written",
         {"a\tDUP", "b\tdup", "c\tDUP"}, {"z\tDUP"}, {"a\tDUP", "b\tdup", "c\tDUP"}},
        {"no live entries: every replicated entry",
         {}, {"a\tONE", "b\tTWO"}, {"a\tONE", "b\tTWO"}},
        {"no replicated entries", {"a\tONE"}, {}, {"a\tONE"}},
        {"only A to Z fold: other letters stay apart",
         {"l\t\xC9TAGE-\xE4"}, {"r\t\xE9tage-\xC4", "s\t\xC9TAGE-\xE4", "t\t\xE9TAGE-\xE4"},
         {"l\t\xC9TAGE-\xE4", "r\t\xE9tage-\xC4", "t\t\xE9TAGE-\xE4"}},
        {"punctuation is not folded", {"l\tA[1]"}, {"r\ta{1}", "s\ta[1]"}, {"l\tA[1]", "r\ta{1}"}},
        {"details are written as they are, tabs included",
         {"a\tb\tONE"}, {"c d\tTWO"}, {"a\tb\tONE", "c d\tTWO"}},
        {"empty detail", {"\tONE"}, {"TWO"}, {"\tONE", "\tTWO"}},
    };
    for (const MergeRow &row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        s.Init();
        s.SetActive(row.live);
        s.SetReplica(row.replica);
        Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        ASSERT_EQ(o.result, 1) << "error " << o.error;
        std::vector<std::string> files = s.TempFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ReadFile(s.tempDir + TAVREK_SEP + files[0]), ListFileBytes(row.expected));
    }
}

} // namespace
