// The main of every GoogleTest program. Beyond GoogleTest's own: the
// program's scratch folder is removed at the end when every test passed
// (kept for a look otherwise), a removal that the scratch helper refused
// fails the run, and a run in which every selected case was skipped ends
// with kSkippedExit, so that CTest, which runs one case per process,
// reports the case as skipped and not as passed; so does a run in which
// no case matched the filter.
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

constexpr int kSkippedExit = 77; // SKIP_RETURN_CODE in tests/CMakeLists.txt

class ScratchEnvironment : public ::testing::Environment {
    void TearDown() override {
        EXPECT_EQ(scratch::Refusals(), 0)
            << "a test tried to remove files outside the folders this run made (see stderr)";
        const std::string root = scratch::RootIfMade();
        if (root.empty())
            return;
        if (::testing::UnitTest::GetInstance()->Passed())
            EXPECT_TRUE(scratch::RemoveRoot(root)) << "cannot remove " << root;
        else
            fprintf(stderr, "scratch: files of this run kept in %s\n", root.c_str());
    }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    // A case that CTest knows but this build does not hold (left out by
    // the preprocessor): not run, and said so.
    if (failed == 0 && run.test_to_run_count() == 0) {
        printf("%s: Skipped\nno case of this build matches --gtest_filter\n", argv[0]);
        return kSkippedExit;
    }
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return kSkippedExit;
    return failed;
}
