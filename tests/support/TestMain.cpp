// The main of every GoogleTest program. Beyond GoogleTest's own: the
// program's scratch folder is removed at the end when every test passed
// (kept for a look otherwise), a removal that the scratch helper refused
// fails the run, and the exit status is TestVerdict.h's, as natively: a
// run of only skipped cases, or of none, shows as skipped and not as
// passed.
#include "ScratchFolder.h"
#include "TestVerdict.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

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
    return verdict::ExitStatus(RUN_ALL_TESTS(), argv[0]);
}
