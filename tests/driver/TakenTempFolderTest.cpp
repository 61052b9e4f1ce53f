// A temporary folder where the system cannot make a new file: a disk that
// cannot be written, every name JOX1.tmp to JOXffff.tmp taken. The
// temporary file must be one the request made, new and empty; otherwise
// the request fails as a temporary file that cannot be created, and no
// file is changed or made. An empty file of a taken name is taken.
#include "FamilyCalls.h"
#include "Harness.h"
#include "StubControl.h"
#include "TakenFolders.h"

#include <map>

using namespace harness;
using namespace testfiles;
using stubcontrol::LogEntry;
using stubcontrol::ParseLog;

namespace {

const std::vector<std::string> kActive = {"live-a\tALPHA", "live-b\tBRAVO"};

struct Row {
    const char *what;
    std::string folder;
    int result;        // 1: the list is in a file of the folder
    DWORD error;       // with 0
    bool toStdout;     // no response file: standard output
    std::string freed; // with 1, the name that was free, or "" for any
};

// Whether `name` is one of GetTempFileNameA's names with prefix JOX.
bool IsTempName(const std::string &name) {
    if (name.size() < 9 || name.size() > 12 || _strnicmp(name.c_str(), "JOX", 3) != 0 ||
        _stricmp(name.c_str() + name.size() - 4, ".tmp") != 0)
        return false;
    for (size_t i = 3; i < name.size() - 4; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void CheckRow(const Row &row, const std::string &olderLists) {
    SCOPED_TRACE(std::string(row.what) + (row.toStdout ? ", to standard output" : "") + ": " +
                 row.folder);
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const std::map<std::string, unsigned long long> before = takenfolders::Sizes(row.folder);
    const std::string out = s.Path("stdout.txt");
    Outcome o;
    {
        std::unique_ptr<StdoutToFile> capture;
        if (row.toStdout) {
            capture.reset(new StdoutToFile(out));
            ASSERT_TRUE(capture->ok()) << out;
        }
        o = GetOriginal(
            {"Tavrek.dll", row.toStdout ? nullptr : s.response.c_str(), row.folder.c_str()});
    }
    const std::map<std::string, unsigned long long> after = takenfolders::Sizes(row.folder);
    const std::string response = ReadBytes(row.toStdout ? out : s.response);
    const std::vector<std::string> log = s.LogLines();
    if (!olderLists.empty()) {
        EXPECT_EQ(takenfolders::OlderListsText(row.folder), olderLists) << "an older list changed";
    }

    if (row.result == 0) {
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, row.error);
        EXPECT_EQ(response, "");
        EXPECT_TRUE(row.toStdout || FileExists(s.response));
        EXPECT_TRUE(after == before) << "files were made or changed: " << before.size()
                                     << " before, " << after.size() << " after";
        EXPECT_EQ(Join(s.Calls(), ","), familycalls::Text(familycalls::TemporaryFileFailed()));
        ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
        LogEntry e;
        ASSERT_TRUE(ParseLog(log[0], &e)) << log[0];
        EXPECT_EQ(e.kind, "GetTempFileName") << e.message;
        EXPECT_EQ(e.error, row.error) << e.message;
        return;
    }
    ASSERT_EQ(o.result, 1) << "error " << o.error;
    EXPECT_TRUE(log.empty()) << Join(log, "\n");
    const std::string eol = TAVREK_TEXT_EOL;
    const std::vector<std::string> lines = Lines(response);
    ASSERT_EQ(lines.size(), 2u) << response;
    EXPECT_EQ(lines[1], "ComputerList.txt\r");
    const std::string temp = lines[0].substr(0, lines[0].size() - 1);
    const std::string start = row.folder + "\\";
    ASSERT_EQ(temp.substr(0, start.size()), start) << temp;
    const std::string name = temp.substr(start.size());
    EXPECT_TRUE(IsTempName(name)) << name;
    EXPECT_EQ(ReadBytes(temp), ListFileBytes(kActive));
    // That name alone changed: made where it was free, or the empty file
    // of that name filled.
    if (!row.freed.empty()) {
        EXPECT_EQ(_stricmp(name.c_str(), row.freed.c_str()), 0) << name << ", not " << row.freed;
    } else {
        EXPECT_TRUE(before.count(name) && before.at(name) == 0) << name;
    }
    std::map<std::string, unsigned long long> expected = before;
    expected[name] = ListFileBytes(kActive).size();
    EXPECT_TRUE(after == expected) << "other files were made or changed: " << before.size()
                                   << " before, " << after.size() << " after";
}

// The name of JOX1.tmp to JOXffff.tmp that is not in `folder`.
std::string FreeName(const std::string &folder) {
    const std::map<std::string, unsigned long long> sizes = takenfolders::Sizes(folder);
    std::string free;
    for (unsigned n = 1; n <= 0xffff; ++n) {
        char name[16];
        snprintf(name, sizeof name, "JOX%x.tmp", n);
        if (!sizes.count(name))
            free = free.empty() ? name : "more than one";
    }
    return free;
}

TEST(TakenTempFolder, ReadOnlyDiskFailsAsATemporaryFileThatCannotBeCreated) {
    // The creation that GetTempFileNameA makes, and how it fails there.
    DWORD error = 0;
    const std::string disk = takenfolders::ReadOnlyDiskAndError(&error);
    if (disk.empty())
        return;
    for (bool toStdout : {false, true})
        CheckRow({"a read-only disk", disk, 0, error, toStdout, ""}, "");
}

TEST(TakenTempFolder, EveryNameTakenFailsUnlessAFileOfItIsEmpty) {
    std::string why;
    const std::string lists = takenfolders::TakenNames("lists", &why);
    if (lists.empty())
        TAVREK_SKIP_OR_FAIL("no folders of taken names: " << why);
    const std::string oneFree = takenfolders::TakenNames("one-free", &why);
    const std::string empty = takenfolders::TakenNames("empty", &why);
    const std::string olderLists = takenfolders::OlderListsText(lists);
    ASSERT_NE(olderLists, "");
    ASSERT_EQ(takenfolders::Sizes(lists).size(), 0xffffu);
    ASSERT_EQ(takenfolders::Sizes(empty).size(), 0xffffu);
    const std::string freed = FreeName(oneFree);
    ASSERT_EQ(freed.substr(0, 3), "JOX") << freed;
    // A name that is taken, as the system refuses a new file of it.
    const DWORD taken = takenfolders::CreateNewError(lists + "\\JOX1.tmp");
    ASSERT_NE(taken, 0u);

    const Row rows[] = {
        {"every name an older list", lists, 0, taken, false, ""},
        {"every name an older list", lists, 0, taken, true, ""},
        {"one name free", oneFree, 1, 0, false, freed},
        {"every name an empty file", empty, 1, 0, false, ""},
    };
    for (const Row &row : rows)
        CheckRow(row, row.folder == empty ? "" : olderLists);
}

// Every name a folder: no name is free, none is a file to take; the
// request fails as with every name taken and leaves each folder empty.
TEST(TakenTempFolder, EveryNameAFolderFailsAndLeavesTheFolders) {
    std::string why;
    const std::string folders = takenfolders::TakenNames("folders", &why);
    if (folders.empty())
        TAVREK_SKIP_OR_FAIL("no folders of taken names: " << why);
    const std::vector<std::string> before = FoldersIn(folders);
    ASSERT_EQ(before.size(), 0xffffu);
    // A folder of the name refuses a new file as a file of it does.
    const DWORD taken = takenfolders::CreateNewError(folders + "\\JOX1.tmp");
    ASSERT_EQ(taken, static_cast<DWORD>(ERROR_FILE_EXISTS)) << taken;
    for (bool toStdout : {false, true})
        CheckRow({"every name a folder", folders, 0, taken, toStdout, ""}, "");
    EXPECT_EQ(FoldersIn(folders), before);
    for (const char *name : {"JOX1.tmp", "JOX7fff.tmp", "JOXffff.tmp"})
        EXPECT_EQ(takenfolders::Sizes(folders + "\\" + name).size(), 0u) << name;
}

} // namespace
