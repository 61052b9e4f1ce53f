// Folders near MAX_PATH, with the path builders they are made with: the
// temporary folder around the longest that GetTempFileNameA takes, and
// the replica folder with the file name within MAX_PATH.
#include "FamilyCalls.h"
#include "GetOriginalChecks.h"
#include "Harness.h"
#include "ImportPatch.h"
#include "StubControl.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using namespace getoriginal;
using namespace harness;
using namespace testfiles;
using stubcontrol::LogEntry;

namespace {

// GetTempFileNameA as the driver may call it: with a folder of at most
// MAX_PATH - 14 characters, its documented limit. A longer folder is
// counted and fails here, never reaching the system, which under Wine
// would write past the driver's buffer.
int gTempFileCalls = 0;
int gTempFileCallsTooLong = 0;
decltype(&GetTempFileNameA) gRealGetTempFileNameA = nullptr;
UINT WINAPI GuardedGetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR path) {
    ++gTempFileCalls;
    if (strlen(folder) > MAX_PATH - 14) {
        ++gTempFileCallsTooLong;
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    return gRealGetTempFileNameA(folder, prefix, unique, path);
}

// Every file and folder below `folder`, as paths relative to it.
void ListTree(const std::string &folder, const std::string &prefix, std::vector<std::string> *out) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::pair<std::string, bool>> entries;
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..")
            entries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileA(h, &data));
    FindClose(h);
    for (const auto &entry : entries) {
        out->push_back(prefix + entry.first);
        if (entry.second)
            ListTree(folder + "\\" + entry.first, prefix + entry.first + "\\", out);
    }
}

std::vector<std::string> Tree(const std::string &folder) {
    std::vector<std::string> paths;
    ListTree(folder, "", &paths);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// `base` run on to exactly `length` characters with names of 'd' of at
// most 60 characters each.
std::string PathOfLength(std::string path, size_t length) {
    while (path.size() < length) {
        const size_t room = length - path.size() - 1; // after the separator
        size_t part = room < 60 ? room : 60;
        if (room - part == 1)
            --part; // leave room for a separator and one character
        path += "\\" + std::string(part, 'd');
    }
    return path;
}

// A text of exactly `length` characters that names a folder that exists:
// `base` and folders nested in it to that length, as far as the system
// makes folders by such a name (Windows up to 248 characters, Wine up to
// 260); past that, the deepest folder made followed by "\." steps. ""
// when not even `base` can be made.
std::string ExistingFolderText(const std::string &base, size_t length) {
    const std::string full = PathOfLength(base, length);
    std::string made;
    for (size_t i = base.size(); i <= full.size(); ++i) {
        if (i != full.size() && full[i] != '\\')
            continue;
        const std::string part = full.substr(0, i);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
        made = part;
    }
    if (made.empty() || made == full)
        return made;
    std::string text = made;
    while (text.size() + 2 <= length)
        text += "\\.";
    if (text.size() < length)
        text += "\\";
    return text;
}

// Temporary folders from 240 to 262 characters, around the longest that
// GetTempFileNameA takes (MAX_PATH - 14, 246), folders that exist and
// texts that name none. Up to that length the driver's request goes as
// the same call in the test's own folder goes; beyond it the request
// fails as a failed creation, with the system's value for a folder too
// long, 206, before GetTempFileNameA is called; and nothing appears but
// what a failed creation leaves.
TEST(GetOriginal, TemporaryFolderLongerThanTheSystemTakesFailsBeforeTheCall) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const size_t kLongest = MAX_PATH - 14;
    const std::string eol = TAVREK_TEXT_EOL;
    const ImportPatchRow rows[] = {
        {"KERNEL32.dll", "GetTempFileNameA", &GuardedGetTempFileNameA, &gRealGetTempFileNameA}};
    ImportPatches guard(LoadDriver().module, rows);
    ASSERT_TRUE(guard.applied()) << "the driver imports no GetTempFileNameA";
    for (size_t length = 240; length <= 262; ++length) {
        for (bool exists : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + " characters, " +
                         (exists ? "a folder that exists" : "no such folder"));
            // The driver's folder and the test's own, of the same length.
            const std::string tag = std::string(exists ? "e" : "m") + std::to_string(length);
            const std::string driverBase = s.root + "\\d" + tag;
            const std::string probeBase = s.root + "\\p" + tag;
            const std::string folder =
                exists ? ExistingFolderText(driverBase, length) : PathOfLength(driverBase, length);
            const std::string probe =
                exists ? ExistingFolderText(probeBase, length) : PathOfLength(probeBase, length);
            ASSERT_EQ(folder.size(), length) << folder << ", error " << GetLastError();
            ASSERT_EQ(probe.size(), length) << probe << ", error " << GetLastError();

            // What the system does with such a folder, where it takes one.
            bool created = false;
            DWORD expected = ERROR_FILENAME_EXCED_RANGE;
            if (length <= kLongest) {
                char path[MAX_PATH];
                SetLastError(0xdeadbeef);
                created = GetTempFileNameA(probe.c_str(), "JOX", 0, path) != 0;
                expected = GetLastError();
                if (created) {
                    EXPECT_TRUE(scratch::Remove(path)) << path;
                }
            }

            for (const std::string &f : {s.response, s.log, s.journal})
                if (PathExists(f))
                    scratch::Remove(f);
            const std::vector<std::string> before = Tree(s.root);
            gTempFileCalls = gTempFileCallsTooLong = 0;
            Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), folder.c_str()});
            const std::vector<std::string> after = Tree(s.root);
            EXPECT_EQ(gTempFileCallsTooLong, 0) << "GetTempFileNameA was given the folder";
            EXPECT_EQ(gTempFileCalls, length <= kLongest ? 1 : 0);

            // What appeared: the response file, the journal, and the
            // temporary file or the log entry's file.
            std::vector<std::string> appeared;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                                std::back_inserter(appeared));
            std::vector<std::string> gone;
            std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::back_inserter(gone));
            EXPECT_TRUE(gone.empty()) << Join(gone, "\n");
            const std::string root = s.root + "\\";
            std::vector<std::string> allowed = {s.response.substr(root.size()),
                                                s.journal.substr(root.size())};
            if (created) {
                ASSERT_EQ(o.result, 1) << "error " << o.error;
                const std::vector<std::string> inFolder = FilesIn(folder);
                ASSERT_EQ(inFolder.size(), 1u) << Join(inFolder, ",");
                EXPECT_TRUE(std::regex_match(inFolder[0], std::regex("JOX[0-9A-Fa-f]{1,4}\\.tmp")))
                    << inFolder[0];
                const bool separated = folder.back() == '\\';
                const std::string temp = folder + (separated ? "" : "\\") + inFolder[0];
                EXPECT_EQ(ReadBytes(s.response), temp + eol + "ComputerList.txt" + eol);
                EXPECT_EQ(ReadBytes(temp), ListFileBytes(kActive));
                EXPECT_TRUE(s.LogLines().empty()) << Join(s.LogLines(), "\n");
                allowed.push_back(temp.substr(root.size()));
            } else {
                EXPECT_EQ(o.result, 0);
                EXPECT_EQ(o.error, expected);
                EXPECT_TRUE(FileExists(s.response));
                EXPECT_EQ(ReadBytes(s.response), "");
                EXPECT_EQ(Join(s.Calls(), ","),
                          familycalls::Text(familycalls::TemporaryFileFailed()));
                const std::vector<std::string> log = s.LogLines();
                ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
                const LogEntry e = ParseLog(log[0]);
                EXPECT_EQ(e.error, expected);
                // The buffer's address: all its digits.
                const std::string start = "GetTempFileName(\"" + folder + "\", \"JOX\", 0, 0x";
                const std::string digits = "[0-9A-F]{" + std::to_string(2 * sizeof(void *)) + "}";
                ASSERT_EQ(e.message.substr(0, start.size()), start);
                EXPECT_TRUE(
                    std::regex_match(e.message.substr(start.size()), std::regex(digits + "\\)")))
                    << e.message;
                ExpectLogCallSite(e.line);
                allowed.push_back(s.log.substr(root.size()));
            }
            std::sort(allowed.begin(), allowed.end());
            EXPECT_EQ(appeared, allowed);
        }
    }
}

// The replica folder text is used as it comes: no separator is added, and
// a text that leaves no room for the file name is no replicated list.
TEST(GetOriginal, ReplicaPathIsTheFolderTextAndTheFileNameWithinMaxPath) {
    Scratch s;
    s.Init();
    s.SetActive({"live-a\tALPHA"});
    const std::vector<std::string> replica = {"old-z\tZULU"};

    // Without a separator the name runs on to the folder's last name.
    MakeFolders(s.root + "\\rep");
    WriteBytes(s.root + "\\repComputerList.txt", ListFileBytes(replica));
    WriteBytes(s.root + "\\rep\\ComputerList.txt", ListFileBytes({"wrong\tWRONG"}));

    // Deep folders whose texts are exactly 243 and 244 characters long.
    auto deepFolder = [&](size_t length) {
        const std::string folder =
            PathOfLength(s.root + "\\deep" + std::to_string(length), length - 1) + "\\";
        MakeFolders(folder.substr(0, folder.size() - 1));
        WriteBytes(folder + "ComputerList.txt", ListFileBytes(replica));
        return folder;
    };
    const std::string fits = deepFolder(243);
    const std::string tooLong = deepFolder(244);
    ASSERT_EQ(fits.size(), 243u);
    ASSERT_EQ(tooLong.size(), 244u);

    struct Row {
        const char *what;
        std::string folder;
        std::vector<std::string> list;
    } rows[] = {
        {"no separator", s.root + "\\rep", {"live-a\tALPHA", "old-z\tZULU"}},
        {"no separator, run-on file missing", s.root + "\\re", {"live-a\tALPHA"}},
        {"243 characters", fits, {"live-a\tALPHA", "old-z\tZULU"}},
        {"244 characters", tooLong, {"live-a\tALPHA"}},
        {"259 characters", tooLong + std::string(259 - tooLong.size(), 'x'), {"live-a\tALPHA"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        stubcontrol::Set("QELSTUB_REPLICA_FOLDER", row.folder);
        for (const std::string &f : s.TempFiles())
            scratch::Remove(s.tempDir + "\\" + f);
        Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        EXPECT_EQ(o.result, 1) << "error " << o.error;
        EXPECT_EQ(ReadBytes(OnlyTempFile(s)), ListFileBytes(row.list));
        EXPECT_TRUE(s.LogLines().empty());
        ExpectNothingOutstanding();
    }
}

} // namespace
