// The driver's list file against the merge by its definition, for many
// random lists in which matches, duplicates and prefix names are common.
#include "Countdown.h"
#include "DriverHeap.h"
#include "Harness.h"

#include <stdlib.h>

#include <random>

using namespace harness;
using namespace testfiles;
using contract::Entry;

namespace {

std::string RandomText(std::mt19937 &rng, const char *alphabet, int minLength, int maxLength) {
    const int size = static_cast<int>(strlen(alphabet));
    std::uniform_int_distribution<int> length(minLength, maxLength);
    std::uniform_int_distribution<int> pick(0, size - 1);
    std::string s;
    for (int n = length(rng); n > 0; --n)
        s += alphabet[pick(rng)];
    return s;
}

// Short names of the letters at both ends of A to Z and a to z, their
// neighbours (which differ by the same 0x20 but must not fold), a pair of
// code page 1252 letters, and now and then any byte from 0x80 to 0xFF: so
// that names which match only with a wrong fold are common.
std::string RandomName(std::mt19937 &rng) {
    static const char kAlphabet[] = "@AZ[`az{\xC9\xE9";
    std::uniform_int_distribution<int> length(1, 3), pick(0, sizeof kAlphabet - 2),
        high(0x80, 0xFF), oneIn(0, 7);
    std::string s;
    for (int n = length(rng); n > 0; --n)
        s += oneIn(rng) == 0 ? static_cast<char>(high(rng)) : kAlphabet[pick(rng)];
    return s;
}

std::vector<Entry> RandomEntries(std::mt19937 &rng, int count) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        std::string detail = RandomText(rng, "xy z", 0, 3);
        entries.push_back({detail, RandomName(rng)});
    }
    return entries;
}

struct Case {
    std::vector<Entry> live;
    std::vector<Entry> replica;
    int replyCount; // the count the service reports; <= 0 is an empty reply
};

Case RandomCase(std::mt19937 &rng) {
    Case c;
    std::uniform_int_distribution<int> liveCount(0, 24), replicaCount(0, 40), sign(0, 9);
    c.live = RandomEntries(rng, liveCount(rng));
    c.replica = RandomEntries(rng, replicaCount(rng));
    c.replyCount = static_cast<int>(c.live.size());
    if (sign(rng) == 0)
        c.replyCount = -1 - static_cast<int>(rng() % 3);
    return c;
}

std::string DriverListFile(Scratch &s, const Case &c) {
    s.SetActive(AsLines(c.live));
    s.SetReplica(AsLines(c.replica));
    stubcontrol::Set("QELSTUB_REPLY_COUNT", std::to_string(c.replyCount));
    for (const std::string &f : s.TempFiles())
        scratch::Remove(s.tempDir + "\\" + f);
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    EXPECT_EQ(o.result, 1) << "error " << o.error;
    std::vector<std::string> files = s.TempFiles();
    if (files.size() != 1)
        return "<" + std::to_string(files.size()) + " temporary files>";
    return ReadBytes(s.tempDir + "\\" + files[0]);
}

std::string Expected(const Case &c) {
    std::vector<Entry> live = c.replyCount > 0 ? c.live : std::vector<Entry>();
    return MergedListBytes(live, c.replica);
}

std::string Describe(const Case &c) {
    return "reply count " + std::to_string(c.replyCount) + "\nlive:\n" +
           Join(AsLines(c.live), "\n") + "\nreplicated:\n" + Join(AsLines(c.replica), "\n");
}

TEST(Differential, ListFileMatchesThePairwiseMergeForRandomLists) {
    Scratch s;
    s.Init();
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        Case c = RandomCase(rng);
        std::string actual = DriverListFile(s, c);
        ASSERT_EQ(actual, Expected(c)) << "seed " << seed << "\n" << Describe(c);
    }
}

// malloc of the driver fails from the Nth call on, for every N of the
// request's calls; the merge must still give the same list without its
// chunk buffer and without its index.
TEST(Differential, ListFileIsTheSameWhenTheDriverCannotAllocate) {
    Scratch s;
    s.Init();
    stubcontrol::Set("QELSTUB_JOURNAL", "");
    faultkit::Countdown countdown; // outlives the heap that asks it
    faultkit::DriverHeap heap(LoadDriver().module);
    ASSERT_TRUE(heap.applied()) << "the driver imports no malloc or free";
    heap.FailWhen([&countdown] { return countdown.Next(); });
    for (unsigned seed = 1000; seed < 1040; ++seed) {
        std::mt19937 rng(seed);
        const Case c = RandomCase(rng);
        const std::string expected = Expected(c);
        faultkit::EveryNth([&](int failFrom) {
            countdown = {failFrom, true, 0};
            const std::string actual = DriverListFile(s, c);
            EXPECT_EQ(actual, expected)
                << "malloc failing from call " << failFrom << ", seed " << seed << "\n"
                << Describe(c);
            return actual == expected ? countdown.calls : -1;
        });
        if (HasFailure())
            return;
    }
}

} // namespace
