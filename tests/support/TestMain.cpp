// The main of every GoogleTest program. Its exit status is meant for
// CTest, which runs one case per process: 77 (SKIP_RETURN_CODE in
// tests/CMakeLists.txt) when every selected case was skipped or no case
// matched the filter, so that the case shows as skipped and not as passed;
// else the run's own result. On Windows the program's scratch folder is
// removed at the end when every test passed (kept for a look otherwise),
// and a removal that the scratch helper refused fails the run; the native
// programs keep no files and have no scratch folder.
#ifdef _WIN32
#include "ScratchFolder.h"
#endif

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

constexpr int kSkippedExit = 77;

int ExitStatus(int failed, const char *program) {
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    // A case that CTest knows but this build does not hold (left out by
    // the preprocessor): not run, and said so.
    if (failed == 0 && run.test_to_run_count() == 0) {
        printf("%s: Skipped\nno case of this build matches --gtest_filter\n", program);
        return kSkippedExit;
    }
    if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return kSkippedExit;
    return failed;
}

#ifdef _WIN32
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
#endif

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);
#endif
    return ExitStatus(RUN_ALL_TESTS(), argv[0]);
}
