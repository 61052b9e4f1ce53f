// The scratch helper itself: it removes inside the folders this run made
// and refuses everything else. The refused paths do not exist, so that a
// helper that failed to refuse could not remove anything with them.
#include "ScratchFolder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScratchFolder, RemovesOnlyInsideTheFoldersThisRunMade) {
    const std::string root = scratch::Root();
    const std::string sep = "\\";
    const std::string outside =
        root.substr(0, root.find_last_of(sep)) + sep + "tavrek-no-such-folder";
    const struct {
        const char *what;
        std::string path;
    } refused[] = {
        {"an empty path", ""},
        {"a relative path", "tavrek-no-such-folder" + sep + "file"},
        {"the folder itself", root},
        {"a folder beside it", outside + sep + "file"},
        {"a name that only starts with the folder's", root + "-no-such" + sep + "file"},
        {"a way out through ..", root + sep + ".." + sep + "tavrek-no-such-folder"},
        {"a folder of the root of the drive", "C:\\tavrek-no-such-folder"},
    };
    const int before = scratch::Refusals();
    for (const auto &row : refused)
        EXPECT_FALSE(scratch::Remove(row.path)) << row.what << ": " << row.path;
    for (const std::string &folder : {std::string(), std::string("relative"), outside})
        EXPECT_FALSE(scratch::Empty(folder)) << folder;
    EXPECT_EQ(scratch::Refusals() - before,
              static_cast<int>(sizeof refused / sizeof refused[0]) + 3);
    std::string why;
    EXPECT_EQ(scratch::MakeFolderIn("", &why), "");
    EXPECT_EQ(scratch::MakeFolderIn("relative", &why), "") << why;
    // Refused on purpose: not a fault of this run.
    scratch::detail::Get().refusals = before;

    // Inside: a file, then a folder with everything in it.
    const std::string folder = root + sep + "ScratchFolder";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
    ASSERT_TRUE(CreateDirectoryA((folder + sep + "sub").c_str(), nullptr));
    ASSERT_TRUE(testfiles::TryWriteBytes(folder + sep + "a.txt", "a"));
    ASSERT_TRUE(testfiles::TryWriteBytes(folder + sep + "sub" + sep + "b.txt", "b"));
    EXPECT_TRUE(scratch::Remove(folder + sep + "a.txt"));
    EXPECT_EQ(GetFileAttributesA((folder + sep + "a.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(scratch::Empty(folder));
    EXPECT_NE(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES)
        << "Empty keeps the folder";
    EXPECT_EQ(GetFileAttributesA((folder + sep + "sub").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(scratch::Remove(folder));
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
