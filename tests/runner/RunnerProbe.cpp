// Cases that end in every way a case can end, for check-verdicts to run
// one at a time through run-case. Not cases of the suite: most of them
// crash, hang or fail on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void WriteThroughNull() {
    volatile int *volatile where = nullptr;
    *where = 1;
}

TEST(Probe, Passes) {
    EXPECT_EQ(2 + 2, 4);
}

TEST(Probe, Skips) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Probe, Fails) {
    ADD_FAILURE() << "failed on purpose";
}

TEST(Probe, CrashesInTheMainThread) {
    WriteThroughNull();
}

TEST(Probe, CrashesInAnotherThread) {
    std::thread crashing(WriteThroughNull);
    crashing.join();
}

TEST(Probe, ExitsWithZeroInTheMiddle) {
    std::exit(0);
}

TEST(Probe, Hangs) {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// GoogleTest's report is complete and says the case passed or skipped;
// the crash comes after, while the program ends.
TEST(Probe, PassesThenCrashesAtExit) {
    std::atexit(WriteThroughNull);
}

TEST(Probe, SkipsThenCrashesAtExit) {
    std::atexit(WriteThroughNull);
    GTEST_SKIP() << "skipped, then a crash at exit";
}

} // namespace
