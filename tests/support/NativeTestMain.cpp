// The main of the native test programs: they keep no files, so they need
// no scratch folder (TestMain.cpp's, over the Windows API); their exit
// status is the same as that of every other test program (TestVerdict.h).
#include "TestVerdict.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return verdict::ExitStatus(RUN_ALL_TESTS(), argv[0]);
}
