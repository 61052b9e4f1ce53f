// The merge alone (src/ComputerListMerge.h) on item tables in memory,
// beside the merge by its definition (each replicated name against every
// live name) and the floor (each line of the result copied once, with no
// lookup): natively, for callgrind's instruction counts (scripts/bench-native)
// and as a quick timing.
//
//   merge_bench [--smoke] [--size N] [--runs N] [--lf]
//   merge_bench --only core|pairwise|floor [--size N] [--runs N] [--lf]
//
// The live table is a typical reply (12-character names, 16-character
// details, as many as a 256 KiB reply holds with this program's records);
// half the replicated entries name live computers in lower case, half are
// gone. The lines end in CR LF, as the driver writes them, or with --lf in
// LF. --only runs one piece, e.g. under callgrind.
#include "BenchData.h"
#include "BenchStats.h"
#include "ComputerListMerge.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// The pieces that scripts/bench-native counts: callgrind's
// --toggle-collect finds a function by its name only while it keeps a
// frame of its own, which an optimising build takes from a function it
// inlines into its one caller.
#define BENCH_COUNTED __attribute__((noinline))

namespace {

constexpr size_t kReplySize = 256 * 1024;

// Texts in one block, as the family hands them out: each with its NUL.
struct Table {
    std::vector<char> texts;
    std::vector<ComputerItem> records;
    std::vector<ComputerItem *> items;
};

Table MakeTable(const benchdata::Entries &entries) {
    Table t;
    std::vector<std::pair<size_t, size_t>> at;
    for (const contract::Entry &e : entries) {
        at.push_back({t.texts.size(), t.texts.size() + e.name.size() + 1});
        t.texts.insert(t.texts.end(), e.name.begin(), e.name.end());
        t.texts.push_back('\0');
        t.texts.insert(t.texts.end(), e.detail.begin(), e.detail.end());
        t.texts.push_back('\0');
    }
    for (const auto &a : at)
        t.records.push_back({&t.texts[a.first], &t.texts[a.second]});
    for (ComputerItem &r : t.records)
        t.items.push_back(&r);
    return t;
}

// The output: a block as large as the list, filled piece by piece.
struct Output {
    std::vector<char> bytes;
    size_t used = 0;
    const char *lineEnd;
};

int Take(void *context, const char *bytes, size_t size) {
    Output *out = static_cast<Output *>(context);
    if (size > out->bytes.size() - out->used)
        return 0;
    memcpy(out->bytes.data() + out->used, bytes, size);
    out->used += size;
    return 1;
}

void Put(Output *out, const char *text) {
    const size_t n = strlen(text);
    memcpy(out->bytes.data() + out->used, text, n);
    out->used += n;
}

// A line as the merge writes it; the bench's texts hold no line feeds.
void PutLine(Output *out, const ComputerItem *item) {
    Put(out, item->detail);
    Put(out, "\t");
    Put(out, item->name);
    Put(out, out->lineEnd);
}

BENCH_COUNTED int Core(const Table &live, const Table &replica, Output *out, MergeLineEnd lineEnd) {
    out->used = 0;
    const MergeOutput sink = {lineEnd, Take, out};
    return MergeComputerLists(live.items.data(), static_cast<int>(live.items.size()),
                              replica.items.data(), static_cast<int>(replica.items.size()), &sink);
}

bool SameFoldedName(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

// The merge by its definition: each replicated name against every live one.
BENCH_COUNTED void Pairwise(const Table &live, const Table &replica, Output *out) {
    out->used = 0;
    for (const ComputerItem *item : live.items)
        PutLine(out, item);
    for (const ComputerItem *r : replica.items) {
        bool isLive = false;
        for (size_t j = 0; j < live.items.size() && !isLive; ++j)
            isLive = SameFoldedName(r->name, live.items[j]->name);
        if (!isLive)
            PutLine(out, r);
    }
}

// The least a merge does: each line of the result copied once, the
// replicated entries to write known beforehand.
BENCH_COUNTED void Floor(const Table &live, const std::vector<const ComputerItem *> &gone,
                         Output *out) {
    out->used = 0;
    for (const ComputerItem *item : live.items)
        PutLine(out, item);
    for (const ComputerItem *item : gone)
        PutLine(out, item);
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "median (min-max)" in milliseconds.
std::string Ms(const std::vector<double> &v) {
    const benchstats::Spread s = benchstats::SpreadOf(v);
    char text[96];
    snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median * 1e3, s.min * 1e3, s.max * 1e3);
    return text;
}

using benchstats::Number;

int Usage(FILE *to, int status) {
    fprintf(to, "usage: merge_bench [--smoke] [--size N] [--runs N] [--lf]\n"
                "       merge_bench --only core|pairwise|floor [--size N] [--runs N] [--lf]\n");
    return status;
}

} // namespace

int main(int argc, char **argv) {
    long size = 100000, runs = 11;
    bool lf = false;
    const char *only = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--smoke") {
            size = 2000;
            runs = 1;
        } else if (a == "--lf") {
            lf = true;
        } else if (a == "--size" && hasValue) {
            if (!Number(argv[++i], 1, 10000000, &size))
                return Usage(stderr, 2);
        } else if (a == "--runs" && hasValue) {
            if (!Number(argv[++i], 1, 1000, &runs))
                return Usage(stderr, 2);
        } else if (a == "--only" && hasValue) {
            only = argv[++i];
            if (strcmp(only, "core") && strcmp(only, "pairwise") && strcmp(only, "floor"))
                return Usage(stderr, 2);
        } else {
            return Usage(a == "--help" ? stdout : stderr, a == "--help" ? 0 : 2);
        }
    }

    const benchdata::Entries liveEntries = benchdata::TypicalLiveFilling(kReplySize);
    const Table live = MakeTable(liveEntries);
    const Table replica = MakeTable(benchdata::Replica(static_cast<int>(size), liveEntries));
    // The gone ones, for the floor: the odd entries (benchdata::Replica).
    std::vector<const ComputerItem *> gone;
    for (size_t i = 1; i < replica.items.size(); i += 2)
        gone.push_back(replica.items[i]);
    const MergeLineEnd lineEnd = lf ? kMergeLineFeed : kMergeCarriageReturnLineFeed;
    const char *lineEndBytes = lf ? "\n" : "\r\n";

    // Each piece writes its own copy of the list, checked against the
    // others after the runs: every piece is entered once per run, so that
    // callgrind's count of one run (scripts/bench-native) is one merge.
    size_t listSize = 0;
    for (const ComputerItem *item : live.items)
        listSize += strlen(item->detail) + 1 + strlen(item->name) + strlen(lineEndBytes);
    for (const ComputerItem *item : gone)
        listSize += strlen(item->detail) + 1 + strlen(item->name) + strlen(lineEndBytes);
    Output core, pairwiseOut, floorOut;
    for (Output *out : {&core, &pairwiseOut, &floorOut}) {
        out->bytes.resize(listSize);
        out->lineEnd = lineEndBytes;
    }

    printf("%zu live, %ld replicated entries, list of %zu bytes, %s line ends, %ld runs\n",
           live.items.size(), size, listSize, lf ? "LF" : "CR LF", runs);
    std::vector<double> tCore, tPair, tFloor;
    bool merged = true;
    for (long r = 0; r < runs; ++r) {
        double start;
        if (!only || !strcmp(only, "core")) {
            start = Now();
            merged = Core(live, replica, &core, lineEnd) && merged;
            tCore.push_back(Now() - start);
        }
        if (only ? !strcmp(only, "pairwise") : size <= 100000 && r < 3) {
            start = Now();
            Pairwise(live, replica, &pairwiseOut);
            tPair.push_back(Now() - start);
        }
        if (!only || !strcmp(only, "floor")) {
            start = Now();
            Floor(live, gone, &floorOut);
            tFloor.push_back(Now() - start);
        }
    }
    if (!tCore.empty() && (!merged || core.used != listSize)) {
        fprintf(stderr, "merge_bench: the merge gave %zu bytes, not %zu\n", core.used, listSize);
        return 1;
    }
    if (!only && floorOut.bytes != core.bytes) {
        fprintf(stderr, "merge_bench: the merge differs from the floor's copy of the list\n");
        return 1;
    }
    if (!only && !tPair.empty() && pairwiseOut.bytes != core.bytes) {
        fprintf(stderr, "merge_bench: the merge differs from the pairwise merge\n");
        return 1;
    }
    printf("| piece | ms, median (min-max) |\n|---|---:|\n");
    if (!tCore.empty())
        printf("| merge | %s |\n", Ms(tCore).c_str());
    if (!tPair.empty())
        printf("| pairwise merge (%zu runs) | %s |\n", tPair.size(), Ms(tPair).c_str());
    if (!tFloor.empty())
        printf("| floor: each line copied once | %s |\n", Ms(tFloor).c_str());
    return 0;
}
