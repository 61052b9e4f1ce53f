// A GoogleTest run's exit status for CTest, which runs one case per
// process: kSkippedExit (SKIP_RETURN_CODE in tests/CMakeLists.txt) when
// every selected case was skipped or no case matched the filter, so that
// the case shows as skipped and not as passed; else the run's own result.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

namespace verdict {

constexpr int kSkippedExit = 77;

inline int ExitStatus(int failed, const char *program) {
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

} // namespace verdict
