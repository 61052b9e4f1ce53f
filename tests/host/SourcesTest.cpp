// qelhost's sources command and get-original --require-sources, run as
// child processes against the driver and the stand-ins: each way a source
// can fail, made by the stand-ins' settings, with the lines and the exit
// status, against the list a request writes at the same settings.

#include <windows.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "HostRun.h"
#include "MergeContract.h"
#include "QelCommon.h"
#include "QelRecords.h"
#include "QelStub.h"
#include "ScratchFolder.h"
#include "StubControl.h"
#include "TestFiles.h"

namespace {

using childprocess::Describe;
using childprocess::RunResult;
using contract::Entry;
using contract::SameName;
using hostrun::BinFile;
using hostrun::Joined;
using hostrun::RunHost;
using hostrun::Scratch;
using testfiles::LinesWithoutCR;
using testfiles::ReadBytes;
using testfiles::WriteBytes;

// The reply buffer every request gets, 256 KiB.
const size_t kReplyBufferSize = 262144;

const std::vector<Entry> kActive = {
    {"10.0.4.21 build-07", "ALDER"},
    {"10.0.4.22 build-07", "BIRCH-02"},
    {"10.0.4.35 build-06", "CEDAR"},
};
// Two of them live, letter case aside; two not live of one name, both kept.
const std::vector<Entry> kReplica = {
    {"10.0.4.9 old", "alder"},  {"10.0.4.30 gone", "DOGWOOD"}, {"10.0.4.31 gone", "elm"},
    {"10.0.4.35 old", "Cedar"}, {"10.0.4.36 gone", "dogwood"},
};

std::string ListText(const std::vector<Entry> &entries) {
    std::string text;
    for (const Entry &e : entries)
        text += e.detail + "\t" + e.name + "\r\n";
    return text;
}

std::string Counted(size_t n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

// The line of a live reply of `entries`: the stand-in lays out the list
// header, the table, the records, then each record's name and detail.
std::string LiveLine(const std::vector<Entry> &entries) {
    size_t bytes = sizeof(ComputerList) + entries.size() * (sizeof(void *) + sizeof(ComputerItem));
    for (const Entry &e : entries)
        bytes += e.name.size() + 1 + e.detail.size() + 1;
    return "live: " + Counted(entries.size(), "computer", "computers") + " (reply of " +
           std::to_string(bytes) + " of " + std::to_string(kReplyBufferSize) + " bytes)";
}

// The stand-in's text for a result code, as this process gets it.
std::string ResultText(uint32_t code) {
    HMODULE common = LoadLibraryA(BinFile("QelCommon.dll").c_str());
    const auto text = common ? reinterpret_cast<const char *(*)(uint32_t)>(
                                   GetProcAddress(common, "QelGetErrorString"))
                             : nullptr;
    const std::string shown = text ? text(code) : "<no QelGetErrorString>";
    if (common)
        FreeLibrary(common);
    return shown;
}

std::string FailedLine(uint32_t code, uint32_t remote, DWORD error) {
    char line[512];
    snprintf(line, sizeof line,
             "live: the request failed: dwQelResult %d '%s', dwRemoteResult 0x%08X, error %lu",
             static_cast<int>(code), ResultText(code).c_str(), remote,
             static_cast<unsigned long>(error));
    return line;
}

// The error of opening `path` for reading as the C runtime does it.
DWORD OpenError(const std::string &path) {
    SetLastError(0xdeadbeef);
    FILE *f = fopen(path.c_str(), "r");
    const DWORD error = GetLastError();
    if (f) {
        fclose(f);
        ADD_FAILURE() << path << " could be opened";
    }
    return error;
}

// Every file and folder under `folder`, with size and time of writing.
void Snapshot(const std::string &folder, std::map<std::string, std::string> *seen) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "\\" + name;
        (*seen)[path] = std::to_string(found.nFileSizeLow) + "/" +
                        std::to_string(found.ftLastWriteTime.dwLowDateTime);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            Snapshot(path, seen);
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

using Settings = std::vector<std::pair<const char *, std::string>>; // "" unsets

// Sets the variables for its lifetime, then gives back what they were.
class ScopedSettings {
public:
    explicit ScopedSettings(const Settings &settings) {
        for (const auto &s : settings) {
            char value[1024];
            const DWORD n = GetEnvironmentVariableA(s.first, value, sizeof value);
            saved_.push_back({s.first, n > 0 && n < sizeof value ? value : ""});
            SetEnvironmentVariableA(s.first, s.second.empty() ? nullptr : s.second.c_str());
        }
    }
    ~ScopedSettings() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            SetEnvironmentVariableA(it->first, it->second.empty() ? nullptr : it->second.c_str());
    }

private:
    Settings saved_;
};

// What the stand-ins are set to, and what a request then reads from
// either source: `live` and `replica` null when it cannot read that one.
struct Row {
    const char *what;
    Settings settings;
    const std::vector<Entry> *live;
    const std::vector<Entry> *replica;
    std::string liveLine, replicaLine;
};

// The list line a request's merge gives for what it read.
std::string ListLine(const std::vector<Entry> *live, const std::vector<Entry> *replica,
                     size_t *total) {
    const size_t liveCount = live ? live->size() : 0;
    size_t replicated = 0, alsoLive = 0;
    for (const Entry &r : replica ? *replica : std::vector<Entry>{}) {
        bool isLive = false;
        for (const Entry &l : live ? *live : std::vector<Entry>{})
            isLive = isLive || SameName(l.name, r.name);
        ++(isLive ? alsoLive : replicated);
    }
    *total = liveCount + replicated;
    return "list: " + std::to_string(liveCount) + " live + " + std::to_string(replicated) +
           " replicated = " + Counted(*total, "line", "lines") + " (" +
           Counted(alsoLive, "replicated name is", "replicated names are") + " live)";
}

class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name :
             {"Tavrek.dll", "QelClient.dll", "QelCommon.dll", "QelComputerItem.dll"})
            if (GetFileAttributesA(BinFile(name).c_str()) == INVALID_FILE_ATTRIBUTES)
                GTEST_SKIP() << BinFile(name) << " is not built yet";
        stubcontrol::ClearAll();
        driver = BinFile("Tavrek.dll");
        folder = Scratch() + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder.c_str(), nullptr);
        temp = folder + "\\tmp";
        CreateDirectoryA(temp.c_str(), nullptr);
        root = folder + "\\replica";
        CreateDirectoryA(root.c_str(), nullptr);
        CreateDirectoryA((root + "\\COMPUTERLIST").c_str(), nullptr);
        replicaFile = root + "\\COMPUTERLIST\\ComputerList.txt";
        activeFile = folder + "\\active.txt";
        WriteBytes(activeFile, ListText(kActive));
        WriteBytes(replicaFile, ListText(kReplica));
        stubcontrol::Set("QELSTUB_ACTIVE_FILE", activeFile);
        stubcontrol::Set("QELSTUB_REPLICA_ROOT", root);
        stubcontrol::Set("QELSTUB_LOG", folder + "\\log.txt");
        // A temporary file of the child's own would show in the folder.
        for (const char *name : {"TMP", "TEMP"}) {
            char value[MAX_PATH] = "";
            if (GetEnvironmentVariableA(name, value, sizeof value) < sizeof value)
                savedTemp[name] = value;
            SetEnvironmentVariableA(name, temp.c_str());
        }
    }

    void TearDown() override {
        stubcontrol::ClearAll();
        for (const auto &saved : savedTemp)
            SetEnvironmentVariableA(saved.first.c_str(),
                                    saved.second.empty() ? nullptr : saved.second.c_str());
    }

    std::string ReplicaLine(const std::vector<Entry> &entries) const {
        return "replica: " + replicaFile + ": " + Counted(entries.size(), "computer", "computers") +
               " (" + std::to_string(ReadBytes(replicaFile).size()) + " bytes)";
    }

    // `qelhost DRIVER sources`, which must leave the case's folder as it
    // was: no list, no temporary file, no log entry.
    RunResult RunSources() const {
        std::map<std::string, std::string> before, after;
        Snapshot(folder, &before);
        // Run in the folder: a file it made by a relative name lands there.
        const RunResult r =
            childprocess::Run(BinFile("qelhost.exe"), {driver, "sources"}, Scratch(), folder);
        Snapshot(folder, &after);
        EXPECT_EQ(after, before) << "sources changed files in " << folder;
        return r;
    }

    // The list file of a get-original request at the present settings.
    std::vector<std::string> RequestList(const std::vector<std::string> &options = {},
                                         RunResult *result = nullptr) const {
        const std::string response = folder + "\\response.txt";
        std::vector<std::string> args = {driver, "get-original"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {response, temp});
        const RunResult r = RunHost(args);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(ReadBytes(response));
        if (lines.size() != 2) {
            ADD_FAILURE() << "no response lines: " << Describe(r);
            return {};
        }
        return LinesWithoutCR(ReadBytes(lines[0]));
    }

    // Each row's lines and exit status, and the list a request then writes.
    void CheckRows(const std::vector<Row> &rows) const {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const ScopedSettings settings(row.settings);
            const RunResult r = RunSources();
            const bool bothRead = row.live && row.replica;
            EXPECT_EQ(r.exitCode, bothRead ? QELHOST_EXIT_OK : QELHOST_EXIT_SOURCE_MISSING)
                << Describe(r);
            size_t total = 0;
            const std::vector<std::string> expected = {row.liveLine, row.replicaLine,
                                                       ListLine(row.live, row.replica, &total)};
            EXPECT_EQ(LinesWithoutCR(r.out), expected) << Describe(r);
            EXPECT_EQ(r.err.find("qelhost:"), std::string::npos) << Describe(r);
            // The counts are those of the list a request writes now.
            EXPECT_EQ(RequestList().size(), total);
        }
    }

    std::string driver, folder, temp, root, replicaFile, activeFile;
    std::map<std::string, std::string> savedTemp;
};

TEST_F(Sources, EachFailureOfTheServiceIsShownAndExitsWithFour) {
    const std::string missing = folder + "\\absent.txt";
    SetLastError(0xdeadbeef);
    HANDLE none = CreateFileA(missing.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    const DWORD missingError = GetLastError();
    ASSERT_EQ(none, INVALID_HANDLE_VALUE);
    // More entries than the reply buffer holds.
    std::vector<Entry> many;
    for (int i = 0; i < 12000; ++i)
        many.push_back({"10.1.0.1 build-01", "HOST-" + std::to_string(i)});
    const std::string manyFile = folder + "\\many.txt";
    WriteBytes(manyFile, ListText(many));
    const std::vector<Entry> first = {kActive[0]};
    const std::vector<Entry> noEntries;

    const std::vector<Row> rows = {
        {"both read", {}, &kActive, &kReplica, LiveLine(kActive), ReplicaLine(kReplica)},
        {"unreachable",
         {{"QELSTUB_UNREACHABLE", "1"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_UNREACHABLE, QELSTUB_REMOTE_UNREACHABLE,
                    QELSTUB_ERROR_UNREACHABLE),
         ReplicaLine(kReplica)},
        {"bad request code",
         {{"QELSTUB_UNREACHABLE", "0x2001,0,87"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_BAD_REQUEST, 0, 87),
         ReplicaLine(kReplica)},
        {"reply too large code",
         {{"QELSTUB_UNREACHABLE", "0x2002,0,122"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_REPLY_TOO_LARGE, 0, 122),
         ReplicaLine(kReplica)},
        {"no active list code",
         {{"QELSTUB_UNREACHABLE", "0x2004,0,5"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_NO_ACTIVE_LIST, 0, 5),
         ReplicaLine(kReplica)},
        {"no memory code",
         {{"QELSTUB_UNREACHABLE", "0x2005,0,8"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_NO_MEMORY, 0, 8),
         ReplicaLine(kReplica)},
        {"not configured code",
         {{"QELSTUB_UNREACHABLE", "0x2006,0,1062"}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_NOT_CONFIGURED, 0, 1062),
         ReplicaLine(kReplica)},
        {"unknown and negative codes",
         {{"QELSTUB_UNREACHABLE", "-7,0xC0000005,0"}},
         nullptr,
         &kReplica,
         FailedLine(static_cast<uint32_t>(-7), 0xC0000005u, 0),
         ReplicaLine(kReplica)},
        {"the active list cannot be read",
         {{"QELSTUB_ACTIVE_FILE", missing}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_NO_ACTIVE_LIST, 0, missingError),
         ReplicaLine(kReplica)},
        {"the stand-in is not configured",
         {{"QELSTUB_ACTIVE_FILE", ""}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_NOT_CONFIGURED, 0, QELSTUB_ERROR_NOT_CONFIGURED),
         ReplicaLine(kReplica)},
        {"the reply does not fit",
         {{"QELSTUB_ACTIVE_FILE", manyFile}},
         nullptr,
         &kReplica,
         FailedLine(QELSTUB_RESULT_REPLY_TOO_LARGE, 0, ERROR_INSUFFICIENT_BUFFER),
         ReplicaLine(kReplica)},
        {"no reply buffer",
         {{"QELSTUB_ALLOC_FAIL", "1"}},
         nullptr,
         &kReplica,
         "live: the reply buffer of 262144 bytes could not be allocated",
         ReplicaLine(kReplica)},
        {"no active computers: read",
         {{"QELSTUB_REPLY_COUNT", "0"}},
         &noEntries,
         &kReplica,
         LiveLine(noEntries),
         ReplicaLine(kReplica)},
        {"a negative count: no entries, read",
         {{"QELSTUB_REPLY_COUNT", "-3"}},
         &noEntries,
         &kReplica,
         "live: 0 computers (reply of " + std::to_string(sizeof(ComputerList)) +
             " of 262144 bytes)",
         ReplicaLine(kReplica)},
        {"one active computer",
         {{"QELSTUB_REPLY_COUNT", "1"}},
         &first,
         &kReplica,
         LiveLine(first),
         ReplicaLine(kReplica)},
    };
    CheckRows(rows);
}

TEST_F(Sources, EachFailureOfTheReplicaIsShownAndExitsWithFour) {
    const std::vector<Entry> noEntries;
    const std::vector<Entry> half(kReplica.begin(), kReplica.begin() + kReplica.size() / 2);
    const std::string longFolder = folder + "\\" + std::string(250 - folder.size() - 1, 'f') + "\\";
    ASSERT_EQ(longFolder.size(), 251u);
    const std::string unseparated = root + "\\COMPUTERLIST";

    struct FileRow {
        Row row;
        std::string file; // what the replicated file is: "file", "none", "empty"
    };
    const std::vector<FileRow> rows = {
        {{"no replica folder",
          {{"QELSTUB_REPLICA_ROOT", ""}, {"QELSTUB_NO_REPLICA", "1"}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: no replica folder for COMPUTERLIST"},
         "file"},
        {{"no replicated file",
          {},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + replicaFile + ": the file does not exist"},
         "none"},
        {{"no resource folder in the replica root",
          {{"QELSTUB_REPLICA_ROOT", folder}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + folder + "\\COMPUTERLIST\\ComputerList.txt: the file does not exist"},
         "file"},
        {{"a folder text without its separator",
          {{"QELSTUB_REPLICA_FOLDER", unseparated}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + unseparated + "ComputerList.txt: the file does not exist"},
         "file"},
        {{"a folder text leaving no room for the name",
          {{"QELSTUB_REPLICA_FOLDER", longFolder}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + longFolder +
              ": the folder leaves no room for ComputerList.txt (251 characters, at most 243)"},
         "file"},
        {{"the parse fails",
          {{"QELSTUB_PARSE_FAIL", "null"}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + replicaFile + ": cannot be parsed (" +
              std::to_string(ListText(kReplica).size()) + " bytes)"},
         "file"},
        {{"the parse fails part way",
          {{"QELSTUB_PARSE_FAIL", "partial"}},
          &kActive,
          nullptr,
          LiveLine(kActive),
          "replica: " + replicaFile + ": cannot be parsed (" +
              std::to_string(ListText(kReplica).size()) + " bytes; the " +
              Counted(half.size(), "entry", "entries") + " read before the failure are not used)"},
         "file"},
        {{"an empty replicated list: read",
          {},
          &kActive,
          &noEntries,
          LiveLine(kActive),
          "replica: " + replicaFile + ": 0 computers (0 bytes)"},
         "empty"},
        {{"neither source",
          {{"QELSTUB_UNREACHABLE", "1"}, {"QELSTUB_PARSE_FAIL", "null"}},
          nullptr,
          nullptr,
          FailedLine(QELSTUB_RESULT_UNREACHABLE, QELSTUB_REMOTE_UNREACHABLE,
                     QELSTUB_ERROR_UNREACHABLE),
          "replica: " + replicaFile + ": cannot be parsed (" +
              std::to_string(ListText(kReplica).size()) + " bytes)"},
         "file"},
    };
    for (const FileRow &r : rows) {
        if (r.file == "none")
            ASSERT_TRUE(scratch::Remove(replicaFile));
        else
            WriteBytes(replicaFile, r.file == "empty" ? "" : ListText(kReplica));
        CheckRows({r.row});
    }
}

// The bound of the replica folder's length: the longest that leaves room
// for ComputerList.txt and its NUL in a path of QEL_PATH_SIZE bytes is
// read, one more is refused.
TEST_F(Sources, ReplicaFolderAtTheLongestThatLeavesRoomIsRead) {
    const size_t longest = QEL_PATH_SIZE - sizeof "ComputerList.txt";
    auto ofLength = [this](size_t length) {
        const std::string base = folder + "\\";
        return base + std::string(length - base.size() - 1, 'f') + "\\";
    };
    const std::string atBound = ofLength(longest), past = ofLength(longest + 1);
    for (const std::string &made : {atBound, past}) {
        ASSERT_TRUE(CreateDirectoryA(made.c_str(), nullptr)) << made;
        WriteBytes(made + "ComputerList.txt", ListText(kReplica));
    }
    const std::string bytes = std::to_string(ListText(kReplica).size());
    CheckRows({{"a folder text at the longest that leaves room",
                {{"QELSTUB_REPLICA_FOLDER", atBound}},
                &kActive,
                &kReplica,
                LiveLine(kActive),
                "replica: " + atBound + "ComputerList.txt: " +
                    Counted(kReplica.size(), "computer", "computers") + " (" + bytes + " bytes)"},
               {"a folder text one longer",
                {{"QELSTUB_REPLICA_FOLDER", past}},
                &kActive,
                nullptr,
                LiveLine(kActive),
                "replica: " + past + ": the folder leaves no room for ComputerList.txt (" +
                    std::to_string(longest + 1) + " characters, at most " +
                    std::to_string(longest) + ")"}});
}

// A file that is there and cannot be opened: the open's error, as the C
// runtime gets it here.
TEST_F(Sources, ReplicatedFileThatCannotBeOpenedGivesTheOpensError) {
    struct Case {
        const char *what;
        bool folderInstead; // else held open without sharing
    };
    for (const Case c : {Case{"a folder of the file's name", true},
                         Case{"the file held open without sharing", false}}) {
        SCOPED_TRACE(c.what);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.folderInstead) {
            ASSERT_TRUE(scratch::Remove(replicaFile));
            ASSERT_TRUE(CreateDirectoryA(replicaFile.c_str(), nullptr));
        } else {
            held = CreateFileA(replicaFile.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        const DWORD error = OpenError(replicaFile);
        const std::vector<std::string> expected = {
            LiveLine(kActive),
            "replica: " + replicaFile + ": cannot be opened: error " + std::to_string(error) +
                ": " + childprocess::FilledMessage(error, replicaFile.c_str()),
            "list: 3 live + 0 replicated = 3 lines (0 replicated names are live)"};
        const RunResult r = RunSources();
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_SOURCE_MISSING) << Describe(r);
        EXPECT_EQ(LinesWithoutCR(r.out), expected) << Describe(r);
        EXPECT_EQ(RequestList().size(), 3u);
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        else
            ASSERT_TRUE(scratch::Remove(replicaFile));
        WriteBytes(replicaFile, ListText(kReplica));
    }
}

// The service and the family see from sources what they see from the
// driver's request: the same calls with the same values, in its order,
// one request and one parse; only the driver's log entry is not made.
TEST_F(Sources, AsksTheFamilyWhatTheRequestAsks) {
    for (const char *unreachable : {"0", "1"}) {
        SCOPED_TRACE(std::string("QELSTUB_UNREACHABLE=") + unreachable);
        stubcontrol::Set("QELSTUB_UNREACHABLE", unreachable);
        auto journal = [&](const std::vector<std::string> &args) {
            const std::string path = Scratch() + "\\journal.txt";
            scratch::Remove(path);
            stubcontrol::Set("QELSTUB_JOURNAL", path);
            const RunResult r = RunHost(args);
            stubcontrol::Unset("QELSTUB_JOURNAL");
            std::vector<std::string> calls;
            for (const std::string &line : stubcontrol::FileLines(path))
                if (stubcontrol::Call(line) != "QelLog")
                    calls.push_back(line.substr(0, line.find(" request=")));
            scratch::Remove(path);
            return calls;
        };
        const std::vector<std::string> request =
            journal({driver, "get-original", folder + "\\response.txt", temp});
        const std::vector<std::string> sources = journal({driver, "sources"});
        EXPECT_EQ(sources, request);
        EXPECT_EQ(stubcontrol::LinesOf(sources, "QelControl").size(), 1u);
        EXPECT_EQ(stubcontrol::LinesOf(sources, "QelCreateComputerList").size(), 1u);
    }
}

TEST_F(Sources, RequireSourcesNamesWhatCouldNotBeReadAfterTheRequest) {
    struct Case {
        const char *what;
        Settings settings;
        DWORD exitCode;
        std::vector<std::string> err;
        size_t listLines;
    };
    const std::string unreachable = FailedLine(
        QELSTUB_RESULT_UNREACHABLE, QELSTUB_REMOTE_UNREACHABLE, QELSTUB_ERROR_UNREACHABLE);
    const std::string noFolder = "replica: no replica folder for COMPUTERLIST";
    const Case cases[] = {
        {"both read", {}, QELHOST_EXIT_OK, {"qelhost: get-original: 1"}, 6},
        {"unreachable",
         {{"QELSTUB_UNREACHABLE", "1"}},
         QELHOST_EXIT_SOURCE_MISSING,
         {"qelhost: get-original: 1", "qelhost: --require-sources: " + unreachable},
         5},
        {"no replica folder",
         {{"QELSTUB_REPLICA_ROOT", ""}, {"QELSTUB_NO_REPLICA", "1"}},
         QELHOST_EXIT_SOURCE_MISSING,
         {"qelhost: get-original: 1", "qelhost: --require-sources: " + noFolder},
         3},
        {"neither",
         {{"QELSTUB_UNREACHABLE", "1"}, {"QELSTUB_REPLICA_ROOT", ""}, {"QELSTUB_NO_REPLICA", "1"}},
         QELHOST_EXIT_SOURCE_MISSING,
         {"qelhost: get-original: 1", "qelhost: --require-sources: " + unreachable,
          "qelhost: --require-sources: " + noFolder},
         0},
    };
    for (const Case &c : cases) {
        for (const char *option : {"--require-sources", "--Require-Sources"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + option);
            const ScopedSettings settings(c.settings);
            RunResult r;
            // The list file is written as always.
            EXPECT_EQ(RequestList({option}, &r).size(), c.listLines);
            EXPECT_EQ(r.exitCode, c.exitCode) << Describe(r);
            EXPECT_EQ(LinesWithoutCR(r.err), c.err) << Describe(r);
            EXPECT_EQ(r.out, "") << Describe(r);
        }
    }
}

// A request that fails exits as ever, without asking the sources.
TEST_F(Sources, RequireSourcesAfterAFailedRequestAsksNothing) {
    stubcontrol::Set("QELSTUB_UNREACHABLE", "1");
    const std::string absent = folder + "\\absent";
    const RunResult r = RunHost({driver, "get-original", "--require-sources", "-", absent});
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_REQUEST_FAILED) << Describe(r);
    EXPECT_EQ(r.err.find("--require-sources:"), std::string::npos) << Describe(r);
}

TEST(SourcesUsage, BadUsageExitsWithTwo) {
    const std::string drv = Scratch() + "\\absent.dll";
    struct Row {
        std::vector<std::string> args;
        std::string reason;
    };
    const Row rows[] = {
        {{drv, "sources", "extra"}, "sources takes nothing after it; got 'extra'"},
        {{drv, "get-original", "--require-sources"},
         "get-original needs RESPONSE and TEMPFOLDER; got neither"},
        {{drv, "get-original", "--require-sources", "-"},
         "get-original needs RESPONSE and TEMPFOLDER; got only RESPONSE '-'"},
        {{drv, "get-original", "--require-sources", "-", "tmp", "ALL", "extra"},
         "get-original takes RESPONSE, TEMPFOLDER and MODE; got also 'extra'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("qelhost" + Joined(row.args));
        const RunResult r = RunHost(row.args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_USAGE) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(r.err);
        ASSERT_FALSE(lines.empty()) << Describe(r);
        EXPECT_EQ(lines[0], "qelhost: " + row.reason) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

TEST(SourcesUsage, HelpTellsTheVerbTheOptionAndExitStatusFour) {
    const RunResult r = RunHost({"--help"});
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
    for (const char *part :
         {"qelhost DRIVER.dll sources", "get-original [--require-sources] RESPONSE|- TEMPFOLDER",
          "one more service request and one more parse", "4  sources, --require-sources"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << Describe(r);
}

} // namespace
