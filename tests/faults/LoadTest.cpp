// Many requests at once from many threads, each with its own response
// file and temporary folder: every one right, and nothing left behind.
#include "FamilyFaults.h"
#include "Harness.h"
#include "Ledger.h"

#include <stdio.h>

#include <atomic>
#include <thread>

using namespace harness;
using namespace testfiles;

namespace {

TEST(Load, ThreadsAtOnceEachGetTheirOwnRightList) {
    Scratch s;
    // One configuration for all threads.
    InitForManyCalls(s);
    const std::string expected =
        MergedListBytes(Entries(kManyCallsLive), Entries(kManyCallsReplica));
    faultkit::FamilyFaults family;
    ASSERT_TRUE(family.applied());

    const int kThreads = 8, kCalls = 200;
    struct PerThread {
        std::string response, tempDir;
        int failures = 0;
        std::string first;
    };
    std::vector<PerThread> threads(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const std::string folder = s.root + "\\thread-" + std::to_string(t);
        threads[t].tempDir = folder + "\\tmp";
        threads[t].response = folder + "\\response.txt";
        MakeFolders(threads[t].tempDir);
    }
    std::atomic<int> ready(0);
    const DWORD started = GetTickCount();
    std::vector<std::thread> running;
    for (int t = 0; t < kThreads; ++t)
        running.emplace_back([&, t] {
            PerThread &me = threads[t];
            // All start together, so the calls overlap.
            ++ready;
            while (ready < kThreads)
                Sleep(0);
            for (int i = 0; i < kCalls; ++i) {
                const std::string problem = RequestProblem(me.response, me.tempDir, 1, expected);
                if (!problem.empty() && me.failures++ == 0)
                    me.first = "call " + std::to_string(i) + ": " + problem;
            }
        });
    for (std::thread &t : running)
        t.join();
    const DWORD elapsed = GetTickCount() - started;

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(threads[t].failures, 0) << "thread " << t << ", first: " << threads[t].first;
        EXPECT_TRUE(FilesIn(threads[t].tempDir).empty()) << Join(FilesIn(threads[t].tempDir), ",");
    }
    EXPECT_EQ(faultkit::TheLedger().taken(faultkit::kFamilyBlock), kThreads * kCalls);
    EXPECT_EQ(faultkit::TheLedger().taken(faultkit::kFamilyList), kThreads * kCalls);
    EXPECT_EQ(faultkit::TheLedger().Problems(), "");
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
    printf("load: %d threads x %d calls = %d calls in %lu ms\n", kThreads, kCalls,
           kThreads * kCalls, static_cast<unsigned long>(elapsed));
    RecordProperty("calls", kThreads * kCalls);
}

} // namespace
