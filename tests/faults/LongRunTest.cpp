// Ten thousand requests in a row in one process: afterwards nothing is
// left in the stand-ins, and the handle table, the private memory and the
// C runtime's heap are no larger than after the first hundred.
#include "FamilyFaults.h"
#include "Harness.h"

#include <malloc.h>
#include <psapi.h>
#include <stdio.h>

using namespace harness;
using contract::Entry;

namespace {

struct Usage {
    DWORD handles = 0;
    size_t privateUsage = 0;  // as GetProcessMemoryInfo gives it (0 under Wine)
    size_t privateCommit = 0; // committed private pages, by VirtualQuery
    size_t heapBytes = 0;     // blocks of the C runtime's heap in use
};

// Handles of the process. Wine's GetProcessHandleCount answers 0, so
// they are counted by asking about each small handle value: the handle
// table hands out the lowest free value, so a leak fills it from below.
DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return count;
    DWORD flags;
    for (ULONG_PTR value = 4; value < 0x4000; value += 4)
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    return count;
}

size_t PrivateCommit() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char *at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char *>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += region.RegionSize;
        if (static_cast<const char *>(region.BaseAddress) + region.RegionSize < at)
            break;
    }
    return total;
}

Usage Measure() {
    Usage u;
    u.handles = HandleCount();
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                             sizeof counters))
        u.privateUsage = counters.PrivateUsage;
    u.privateCommit = PrivateCommit();
    _HEAPINFO entry = {};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY)
            u.heapBytes += entry._size;
    return u;
}

// Five configurations in turn: both sources, the service unreachable, the
// parser failing, no reply block, and a temporary folder that is missing.
struct Turn {
    const char *variable; // of the service's state
    const char *value;
    bool missingFolder;
    std::string list;
    familycalls::Live live = familycalls::Live::Answers;
    familycalls::Replica replica = familycalls::Replica::Parsed;
};

TEST(LongRun, TenThousandRequestsLeaveNothingBehind) {
    Scratch s;
    InitForManyCalls(s);
    const std::string missing = s.root + "\\no-such-folder";
    const std::vector<Entry> live = Entries(kManyCallsLive), replica = Entries(kManyCallsReplica),
                             none;
    const Turn turns[] = {
        {nullptr, nullptr, false, MergedListBytes(live, replica)},
        {"QELSTUB_UNREACHABLE", "1", false, MergedListBytes(none, replica)},
        {nullptr, nullptr, false, MergedListBytes(live, none), familycalls::Live::Answers,
         familycalls::Replica::ParserGivesPartialList},
        {nullptr, nullptr, false, MergedListBytes(none, replica), familycalls::Live::NoBlock},
        {nullptr, nullptr, true, ""},
    };
    const int kTurns = sizeof turns / sizeof turns[0];
    int failures = 0;
    std::string first;
    auto run = [&](int i) {
        const Turn &turn = turns[i % kTurns];
        if (turn.variable)
            stubcontrol::Set(turn.variable, turn.value);
        faultkit::FamilyFaults failing;
        failing.Arm(turn.live);
        failing.Arm(turn.replica);
        if (!failing.applied() && failures++ == 0)
            first = "call " + std::to_string(i) + ": the driver does not import the failing call";
        const std::string problem =
            RequestProblem(s.response, turn.missingFolder ? missing : s.tempDir,
                           turn.missingFolder ? 0 : 1, turn.list);
        if (turn.variable)
            SetEnvironmentVariableA(turn.variable, nullptr);
        if (!problem.empty() && failures++ == 0)
            first = "call " + std::to_string(i) + ": " + problem;
    };

    const int kWarmUp = 100, kCalls = 10000;
    for (int i = 0; i < kWarmUp; ++i)
        run(i);
    const Usage before = Measure();
    const DWORD started = GetTickCount();
    for (int i = 0; i < kCalls; ++i)
        run(i);
    const DWORD elapsed = GetTickCount() - started;
    const Usage after = Measure();

    EXPECT_EQ(failures, 0) << "first: " << first;
    EXPECT_TRUE(s.TempFiles().empty()) << s.TempFiles().size() << " temporary files left";
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
    // A leak of one handle, or of a few bytes, per request shows here.
    ASSERT_GT(before.handles, 0u);
    ASSERT_GT(before.privateCommit, 0u);
    EXPECT_LE(after.handles, before.handles + 4);
    EXPECT_LE(after.heapBytes, before.heapBytes + 16 * 1024);
    EXPECT_LE(after.privateUsage, before.privateUsage + 1024 * 1024);
    EXPECT_LE(after.privateCommit, before.privateCommit + 1024 * 1024);

    typedef unsigned long UL;
    printf("long run: %d calls in %lu ms\n"
           "  handles %lu -> %lu\n"
           "  private usage (GetProcessMemoryInfo) %lu -> %lu bytes\n"
           "  committed private pages (VirtualQuery) %lu -> %lu bytes\n"
           "  C runtime heap in use %lu -> %lu bytes\n"
           "  blocks and lists outstanding %d, %d\n",
           kCalls, UL(elapsed), UL(before.handles), UL(after.handles), UL(before.privateUsage),
           UL(after.privateUsage), UL(before.privateCommit), UL(after.privateCommit),
           UL(before.heapBytes), UL(after.heapBytes), stubcontrol::BlocksOutstanding(),
           stubcontrol::ListsOutstanding());
    RecordProperty("calls", kCalls);
    RecordProperty("handles",
                   std::to_string(before.handles) + " -> " + std::to_string(after.handles));
    RecordProperty("private_usage", std::to_string(before.privateUsage) + " -> " +
                                        std::to_string(after.privateUsage));
    RecordProperty("private_commit", std::to_string(before.privateCommit) + " -> " +
                                         std::to_string(after.privateCommit));
    RecordProperty("heap_in_use",
                   std::to_string(before.heapBytes) + " -> " + std::to_string(after.heapBytes));
}

} // namespace
