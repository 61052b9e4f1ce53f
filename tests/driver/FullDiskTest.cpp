// Writes that fail on a full disk must not be reported as success.
#include "FamilyCalls.h"
#include "Harness.h"
#include "SmallDisk.h"

#include <stdio.h>
#include <stdlib.h>

using namespace harness;
using namespace testfiles;

namespace {

// The cases write in a folder of their own on the full disk and remove
// only that folder.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk = smalldisk::Disk::Full();
        if (!disk.usable())
            TAVREK_SKIP_OR_FAIL("no full disk to write on: " << disk.why);
        std::string why;
        if (!disk.WriteError(&diskFullError, &why))
            TAVREK_SKIP_OR_FAIL("no full disk (" << why << "); it needs a tmpfs mounted as root");
        full = disk.path;
        s.Init();
        s.SetActive({"live-a\tALPHA", "live-b\tBRAVO"});
        s.SetReplica({"old-c\tCHARLIE"});
    }
    void TearDown() override { disk.Release(); }
    smalldisk::Disk disk;
    std::string full; // its folder
    DWORD diskFullError = 0;
    Scratch s;
};

TEST_F(FullDisk, ListFileThatCannotBeWrittenIsAFailure) {
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), full.c_str()});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, diskFullError);

    // The host got the path; the temporary file stays, whatever it holds.
    std::vector<std::string> lines = Lines(ReadBytes(s.response));
    ASSERT_EQ(lines.size(), 2u);
    // Lines() keeps what text mode puts before the LF.
    const std::string beforeLf(TAVREK_TEXT_EOL, sizeof TAVREK_TEXT_EOL - 2);
    EXPECT_EQ(lines[1], "ComputerList.txt" + beforeLf);
    std::string temp = lines[0].substr(0, lines[0].size() - beforeLf.size());
    EXPECT_EQ(temp.rfind(full + "\\JOX", 0), 0u) << temp;
    EXPECT_TRUE(FileExists(temp));
    // Both sources were read and released.
    EXPECT_EQ(Join(s.Calls(), ","),
              familycalls::Text(familycalls::Live::Answers, familycalls::Replica::Parsed));
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
}

TEST_F(FullDisk, ResponseLinesThatCannotBeWrittenAreAFailure) {
    std::string response = full + "\\response.txt";
    Outcome o = GetOriginal({"Tavrek.dll", response.c_str(), s.tempDir.c_str()});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, diskFullError);
    // The list is not written once the host cannot be told where it is.
    std::vector<std::string> temps = s.TempFiles();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(ReadBytes(s.tempDir + "\\" + temps[0]), "");
    EXPECT_TRUE(s.Calls().empty()) << Join(s.Calls(), ",");
}

TEST_F(FullDisk, StandardOutputThatCannotBeWrittenIsAFailure) {
    Outcome failed;
    {
        StdoutToFile capture(full + "\\stdout.txt");
        ASSERT_TRUE(capture.ok()) << full;
        failed = GetOriginal({"Tavrek.dll", nullptr, s.tempDir.c_str()});
    }
    EXPECT_EQ(failed.result, 0);
    EXPECT_EQ(failed.error, diskFullError);
    EXPECT_TRUE(s.Calls().empty()) << Join(s.Calls(), ",");

    // The error indicator the failure left on standard output does not
    // fail the next request, which has room to write.
    std::string roomy = s.root + "\\stdout.txt";
    Outcome next;
    {
        StdoutToFile capture(roomy);
        ASSERT_TRUE(capture.ok()) << roomy;
        next = GetOriginal({"Tavrek.dll", nullptr, s.tempDir.c_str()});
    }
    EXPECT_EQ(next.result, 1) << "error " << next.error;
    EXPECT_EQ(Lines(ReadBytes(roomy)).size(), 2u);
}

} // namespace
