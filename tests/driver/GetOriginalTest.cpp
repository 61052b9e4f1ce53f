// One get-original request end to end: response output, temporary file,
// list file, the family calls in the journal, and the failure paths.
#include "Harness.h"
#include "FamilyCalls.h"
#include "FaultKit.h"
#include "StubControl.h"
#include "ImportPatch.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>

using namespace harness;
using familycalls::Live;
using familycalls::Replica;
using stubcontrol::Field;

namespace {

const std::vector<std::string> kActive = {"live-a\tALPHA", "live-b\tBRAVO"};
const std::vector<std::string> kReplica = {"old-a\talpha", "old-c\tCHARLIE"};

std::string OnlyTempFile(const Scratch &s) {
    std::vector<std::string> files = s.TempFiles();
    if (files.size() != 1) {
        ADD_FAILURE() << "temporary folder holds " << files.size()
                      << " files: " << Join(files, ",");
        return "";
    }
    return s.tempDir + "\\" + files[0];
}

void ExpectNothingOutstanding() {
    ASSERT_NE(stubcontrol::BlocksOutstanding(), -1) << "QelCommon.dll has no counter";
    ASSERT_NE(stubcontrol::ListsOutstanding(), -1) << "QelComputerItem.dll has no counter";
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0) << "reply blocks not released";
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0) << "replicated lists not released";
}

std::vector<std::string> Split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::string WindowsPath(const std::string &unixPath) {
    std::string path = "Z:" + unixPath;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The source line a log entry names must be the QelLog call itself.
void ExpectLogCallSite(int line) {
    // ctest names the source tree; a program run by hand knows where it
    // was built from.
    const char *source = getenv("TAVREK_TEST_SOURCE_DIR");
    if (!source || !*source)
        source = TAVREK_SOURCE_DIR;
    std::vector<std::string> lines =
        Lines(ReadBytes(WindowsPath(source) + "\\src\\Tavrek.cpp"));
    ASSERT_GT(line, 0);
    ASSERT_LE(line, static_cast<int>(lines.size()));
    EXPECT_NE(lines[line - 1].find("QelLog("), std::string::npos)
        << "line " << line << ": " << lines[line - 1];
}

// A log entry of the driver: it names its source file by that file's own
// name, never a path.
using stubcontrol::LogEntry;
LogEntry ParseLog(const std::string &entry) {
    LogEntry e;
    if (!stubcontrol::ParseLog(entry, &e))
        ADD_FAILURE() << "log entry of unexpected form: " << entry;
    EXPECT_EQ(e.file, "Tavrek.cpp") << entry;
    return e;
}

TEST(GetOriginal, WritesTheResponseLinesAndTheMergedList) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    s.SetReplica(kReplica);

    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    ASSERT_EQ(o.result, 1) << "error " << o.error;

    std::string temp = OnlyTempFile(s);
    std::string name = temp.substr(temp.find_last_of('\\') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("JOX[0-9A-Fa-f]{1,4}\\.tmp"))) << name;
    // Text mode: CR LF on disk.
    EXPECT_EQ(ReadBytes(s.response), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL);
    EXPECT_EQ(ReadBytes(temp), ListFileBytes({"live-a\tALPHA", "live-b\tBRAVO", "old-c\tCHARLIE"}));
    EXPECT_TRUE(s.LogLines().empty()) << Join(s.LogLines(), "\n");
    ExpectNothingOutstanding();
}

TEST(GetOriginal, CallsTheFamilyInOrderWithTheDocumentedArguments) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    s.SetReplica(kReplica);
    ASSERT_EQ(GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()}).result, 1);

    std::vector<std::string> journal = s.JournalLines();
    ASSERT_EQ(Join(s.Calls(), ","), familycalls::Text(Live::Answers, Replica::Parsed))
        << Join(journal, "\n");
    EXPECT_EQ(Field(journal[0], "cbSize"), "262144");
    EXPECT_EQ(Field(journal[0], "result"), "ptr");

    const std::string &control = journal[2];
    std::vector<std::string> words = Split(Field(control, "words"), ',');
    ASSERT_EQ(words.size(), 15u) << control;
    // Words the driver sets; 6, 12, 13 and 14 are the client library's.
    const char *expected[15] = {TAVREK_REQUEST_SIZE,
                                "1",
                                "0",
                                "0",
                                "0",
                                "ptr",
                                nullptr,
                                "0",
                                "0",
                                "5",
                                "ptr",
                                "262144",
                                nullptr,
                                nullptr,
                                nullptr};
    for (int i = 0; i < 15; ++i) {
        if (expected[i]) {
            EXPECT_EQ(words[i], expected[i]) << "word " << i << " of " << control;
        }
    }
    EXPECT_EQ(Field(control, "ResType"), "ACTIVECOMPUTERLIST");
    EXPECT_EQ(Field(control, "header"), "1,0");

    EXPECT_EQ(Field(journal[4], "dwFlags"), "0");
    EXPECT_EQ(Field(journal[4], "resName"), "COMPUTERLIST");
    EXPECT_EQ(Field(journal[5], "stream"), "ptr");
    EXPECT_EQ(Field(journal[6], "list"), "ptr");
    EXPECT_EQ(Field(journal[7], "block"), "ptr");
    EXPECT_EQ(Field(journal[7], "dwFlags"), "0");
}

TEST(GetOriginal, NullResponseNameWritesToStandardOutputAndLeavesItOpen) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    std::string out = s.root + "\\stdout.txt";
    Outcome o;
    int after;
    {
        StdoutToFile capture(out);
        ASSERT_TRUE(capture.ok()) << out;
        o = GetOriginal({"Tavrek.dll", nullptr, s.tempDir.c_str()});
        after = fprintf(stdout, "still open\n");
    }

    ASSERT_EQ(o.result, 1) << "error " << o.error;
    EXPECT_GT(after, 0) << "standard output was closed";
    std::string temp = OnlyTempFile(s);
    EXPECT_EQ(ReadBytes(out), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL
                                                    "still open" TAVREK_TEXT_EOL);
    EXPECT_EQ(ReadBytes(temp), ListFileBytes(kActive));
}

TEST(GetOriginal, ResponseFileThatCannotBeOpenedStopsBeforeAnythingElse) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const std::string missingFolderFile =
        s.root + "\\no-such-folder\\response.txt";
    const std::string rows[] = {missingFolderFile, ""};
    for (const std::string &name : rows) {
        SCOPED_TRACE("response name \"" + name + "\"");
        SetLastError(0xdeadbeef);
        FILE *probe = fopen(name.c_str(), "w");
        DWORD expected = GetLastError();
        ASSERT_EQ(probe, nullptr);

        Outcome o = GetOriginal({"Tavrek.dll", name.c_str(), s.tempDir.c_str()});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.error, expected);
        EXPECT_TRUE(s.TempFiles().empty()) << Join(s.TempFiles(), ",");
        EXPECT_TRUE(s.Calls().empty()) << Join(s.Calls(), ",");
    }
}

// The path buffer the driver hands to GetTempFileNameA, which its log
// entry names by address.
char *gTempPathBuffer = nullptr;
UINT WINAPI RecordingGetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR path) {
    gTempPathBuffer = path;
    return GetTempFileNameA(folder, prefix, unique, path);
}

TEST(GetOriginal, TemporaryFileThatCannotBeCreatedIsLoggedOnce) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const std::string folder = s.root + "\\no-such-folder";
    char path[MAX_PATH];
    SetLastError(0xdeadbeef);
    ASSERT_EQ(GetTempFileNameA(folder.c_str(), "JOX", 0, path), 0u);
    const DWORD expected = GetLastError();

    gTempPathBuffer = nullptr;
    ImportPatch watch(LoadDriver().module, "KERNEL32.dll", "GetTempFileNameA",
                      reinterpret_cast<void *>(&RecordingGetTempFileNameA));
    ASSERT_TRUE(watch.applied()) << "the driver imports no GetTempFileNameA";
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), folder.c_str()});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, expected);
    EXPECT_TRUE(FileExists(s.response));
    EXPECT_EQ(ReadBytes(s.response), "");
    EXPECT_EQ(Join(s.Calls(), ","), familycalls::Text(familycalls::TemporaryFileFailed()));

    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    LogEntry e = ParseLog(log[0]);
    EXPECT_EQ(e.error, expected);
    // The buffer's address whole: all its digits, 16 with 64-bit pointers.
    std::regex message("GetTempFileName\\(\"" +
                       std::regex_replace(folder, std::regex(R"([\\.()])"), R"(\$&)") +
                       "\", \"JOX\", 0, (0x[0-9A-F]+)\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.message, m, message)) << e.message;
    ASSERT_NE(gTempPathBuffer, nullptr);
    EXPECT_EQ(m[1].str(), stubcontrol::AddressText(gTempPathBuffer));
    ExpectLogCallSite(e.line);
}

TEST(GetOriginal, TemporaryFileFailureWritesNothingToStandardOutput) {
    Scratch s;
    s.Init();
    std::string out = s.root + "\\stdout.txt";
    const std::string folder = s.root + "\\no-such-folder";
    Outcome o;
    {
        StdoutToFile capture(out);
        ASSERT_TRUE(capture.ok()) << out;
        o = GetOriginal({"Tavrek.dll", nullptr, folder.c_str()});
    }
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.error, 0xdeadbeefu);
    EXPECT_EQ(ReadBytes(out), "");
    EXPECT_EQ(s.LogLines().size(), 1u);
}

// GetTempFileNameA as the driver may call it: with a folder of at most
// MAX_PATH - 14 characters, its documented limit. A longer folder is
// counted and fails here, never reaching the system, which under Wine
// would write past the driver's buffer.
int gTempFileCalls = 0;
int gTempFileCallsTooLong = 0;
UINT WINAPI GuardedGetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR path) {
    ++gTempFileCalls;
    if (strlen(folder) > MAX_PATH - 14) {
        ++gTempFileCallsTooLong;
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    return GetTempFileNameA(folder, prefix, unique, path);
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
    ImportPatch guard(LoadDriver().module, "KERNEL32.dll", "GetTempFileNameA",
                      reinterpret_cast<void *>(&GuardedGetTempFileNameA));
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
                if (FileExists(f))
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

// Each source of the list missing or failing, one row each.
struct SourceRow {
    const char *what;
    std::function<void(Scratch &)> setup; // the service's state
    Live live;
    Replica replica;
    std::vector<std::string> list;
    size_t logEntries;
};

TEST(GetOriginal, EachMissingSourceLeavesTheOtherOne) {
    const std::vector<std::string> liveOnly = kActive;
    const std::vector<std::string> replicaOnly = kReplica;
    const std::vector<std::string> merged = {"live-a\tALPHA", "live-b\tBRAVO", "old-c\tCHARLIE"};
    const auto unreachable = [](Scratch &) { stubcontrol::Set("QELSTUB_UNREACHABLE", "1"); };
    const auto noFolder = [](Scratch &) { stubcontrol::Unset("QELSTUB_REPLICA_ROOT"); };
    const SourceRow rows[] = {
        {"both sources", [](Scratch &) {}, Live::Answers, Replica::Parsed, merged, 0},
        {"reply buffer not allocated", [](Scratch &) {}, Live::NoBlock, Replica::Parsed, replicaOnly,
         0},
        {"service unreachable", unreachable, Live::Unreachable, Replica::Parsed, replicaOnly, 1},
        {"no replica folder", noFolder, Live::Answers, Replica::NoFolder, liveOnly, 0},
        {"replica file missing", [](Scratch &s) { scratch::Remove(s.ReplicaFile()); },
         Live::Answers, Replica::NoFile, liveOnly, 0},
        {"parser fails with null", [](Scratch &) {}, Live::Answers, Replica::ParserGivesNull,
         liveOnly, 0},
        {"parser fails with a partial list", [](Scratch &) {}, Live::Answers,
         Replica::ParserGivesPartialList, liveOnly, 0},
        {"both missing",
         [&](Scratch &s) {
             unreachable(s);
             noFolder(s);
         },
         Live::Unreachable, Replica::NoFolder, {}, 1},
    };
    for (const SourceRow &row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        s.Init();
        s.SetActive(kActive);
        s.SetReplica(kReplica);
        row.setup(s);

        Outcome o;
        {
            faultkit::FamilyFaults faults;
            faults.Arm(row.live);
            faults.Arm(row.replica);
            ASSERT_TRUE(faults.applied()) << "the driver does not import the failing call";
            o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
        }
        EXPECT_EQ(o.result, 1) << "error " << o.error;
        std::string temp = OnlyTempFile(s);
        EXPECT_EQ(ReadBytes(s.response), temp + TAVREK_TEXT_EOL "ComputerList.txt" TAVREK_TEXT_EOL);
        EXPECT_EQ(ReadBytes(temp), ListFileBytes(row.list));
        EXPECT_EQ(Join(s.Calls(), ","), familycalls::Text(row.live, row.replica));
        EXPECT_EQ(s.LogLines().size(), row.logEntries) << Join(s.LogLines(), "\n");
        // The final release is made whatever the pointer holds; after a
        // failed query the pointer is already null.
        std::vector<std::string> journal = s.JournalLines();
        ASSERT_FALSE(journal.empty());
        const bool liveFailed = row.live != Live::Answers;
        EXPECT_EQ(Field(journal.back(), "block"), liveFailed ? "null" : "ptr") << journal.back();
        ExpectNothingOutstanding();
    }
}

TEST(GetOriginal, FailedControlRequestIsLoggedWithTheServiceCodes) {
    const Driver &d = LoadDriver();
    typedef const char *(*ErrorStringFn)(unsigned int);
    ErrorStringFn errorString = reinterpret_cast<ErrorStringFn>(
        GetProcAddress(GetModuleHandleA("QelCommon.dll"), "QelGetErrorString"));
    ASSERT_NE(errorString, nullptr);
    (void)d;

    struct Row {
        const char *config;
        unsigned long error;
        const char *codes; // dwQelResult text, remote hex and decimal
        int qelResult;
    } rows[] = {
        {"7,0x800706BA,1722", 1722, "dwQelResult:7 '%s' dwRemoteResult:0x800706BA(-2147023174)", 7},
        {"-3,5,1460", 1460, "dwQelResult:-3 '%s' dwRemoteResult:0x00000005(5)", -3},
    };
    // The control request's own value is logged even when the calls made
    // after it (QelGetErrorString, QelCleanup, QelFreeAndClear) change it.
    for (const Row &row : rows) {
        for (bool changed : {false, true}) {
            SCOPED_TRACE(std::string(row.config) +
                         (changed ? ", later calls change last-error" : ""));
            Scratch s;
            s.Init();
            s.SetReplica(kReplica);
            stubcontrol::Set("QELSTUB_UNREACHABLE", row.config);
            Outcome o;
            {
                std::unique_ptr<faultkit::FamilyFaults> faults;
                if (changed) {
                    faults.reset(new faultkit::FamilyFaults);
                    faults->ChangeLastError(0x2EC0FFEE);
                    ASSERT_TRUE(faults->applied());
                }
                o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
            }
            EXPECT_EQ(o.result, 1);

            std::vector<std::string> log = s.LogLines();
            ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
            LogEntry e = ParseLog(log[0]);
            EXPECT_EQ(e.error, row.error);
            char codes[256];
            snprintf(codes, sizeof codes, row.codes,
                     errorString(static_cast<unsigned>(row.qelResult)));
            std::string expected = std::string("ResType:ACTIVECOMPUTERLIST ") + codes;
            // The record's address whole, digit for digit the one the client
            // library received (16 digits with 64-bit pointers).
            std::string control;
            for (const std::string &line : s.JournalLines())
                if (stubcontrol::Call(line) == "QelControl")
                    control = line;
            const std::string received = Field(control, "request");
            const void *request = reinterpret_cast<const void *>(
                static_cast<uintptr_t>(strtoull(received.c_str(), nullptr, 16)));
            ASSERT_NE(request, nullptr) << control;
            EXPECT_EQ(received, stubcontrol::AddressText(request));
            EXPECT_EQ(e.message.substr(0, e.message.find(' ')),
                      "QelControl(" + stubcontrol::AddressText(request) + ")");
            EXPECT_EQ(e.message.substr(e.message.find(' ') + 1), expected);
            ExpectLogCallSite(e.line);
            EXPECT_EQ(ReadBytes(OnlyTempFile(s)), ListFileBytes(kReplica));
        }
    }
}

#if defined(_WIN64) && defined(__x86_64__)
// Calls fn(arg) with the stack pointer at top. Under Wine every thread's
// stack lies below 4 GiB, where a logged low half alone would pass for the
// whole address; a stack above it gives the driver's records addresses
// whose upper half is not zero.
extern "C" void TavrekCallOnStack(void *top, void (*fn)(void *), void *arg);
asm(R"(
    .text
    .globl TavrekCallOnStack
TavrekCallOnStack:
    push %rbp
    mov %rsp, %rbp
    mov %rcx, %rsp
    sub $32, %rsp
    mov %r8, %rcx
    call *%rdx
    mov %rbp, %rsp
    pop %rbp
    ret
)");

// A request run on a 1 MiB stack taken from the top of the address space.
struct HighStackRequest {
    std::vector<const char *> argv;
    Outcome outcome = {};
    char *stack = nullptr; // the stack's lowest byte

    static void Run(void *p) {
        HighStackRequest *r = static_cast<HighStackRequest *>(p);
        r->outcome = GetOriginal(r->argv);
    }
    // false when the system gave no memory above 4 GiB.
    bool Go() {
        const SIZE_T size = 1 << 20;
        stack = static_cast<char *>(
            VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
        if (!stack)
            return false;
        const bool high = reinterpret_cast<uintptr_t>(stack) > 0xFFFFFFFFu;
        if (high) {
            // The thread's stack bounds follow, as the system's checks read them.
            NT_TIB *tib;
            asm("mov %%gs:0x30, %0" : "=r"(tib)); // the thread's own TEB
            void *base = tib->StackBase, *limit = tib->StackLimit;
            tib->StackBase = stack + size;
            tib->StackLimit = stack;
            TavrekCallOnStack(stack + size - 64, &Run, this);
            tib->StackBase = base;
            tib->StackLimit = limit;
        }
        VirtualFree(stack, 0, MEM_RELEASE);
        return high;
    }
};
#endif

TEST(GetOriginal, LoggedAddressesKeepTheirUpperHalf) {
#if !(defined(_WIN64) && defined(__x86_64__))
    GTEST_SKIP() << "32-bit addresses have no upper half";
#else
    Scratch s;
    // The control request's record, on the high stack, as the client
    // library received it.
    s.Init();
    s.SetReplica(kReplica);
    stubcontrol::Set("QELSTUB_UNREACHABLE", "1");
    HighStackRequest control;
    control.argv = {"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()};
    if (!control.Go())
        GTEST_SKIP() << "no memory above 4 GiB for a stack";
    EXPECT_EQ(control.outcome.result, 1) << "error " << control.outcome.error;
    std::string line;
    for (const std::string &l : s.JournalLines())
        if (stubcontrol::Call(l) == "QelControl")
            line = l;
    const uintptr_t received =
        static_cast<uintptr_t>(strtoull(Field(line, "request").c_str(), nullptr, 16));
    EXPECT_GT(received, 0xFFFFFFFFu) << line;
    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    EXPECT_EQ(ParseLog(log[0]).message.substr(0, 30),
              "QelControl(" + stubcontrol::AddressText(reinterpret_cast<void *>(received)) + ")");

    // The path buffer handed to GetTempFileNameA, on the high stack.
    s.Init();
    const std::string folder = s.root + "\\no-such-folder";
    gTempPathBuffer = nullptr;
    ImportPatch watch(LoadDriver().module, "KERNEL32.dll", "GetTempFileNameA",
                      reinterpret_cast<void *>(&RecordingGetTempFileNameA));
    ASSERT_TRUE(watch.applied());
    HighStackRequest temp;
    temp.argv = {"Tavrek.dll", s.response.c_str(), folder.c_str()};
    ASSERT_TRUE(temp.Go());
    EXPECT_EQ(temp.outcome.result, 0);
    EXPECT_GT(reinterpret_cast<uintptr_t>(gTempPathBuffer), 0xFFFFFFFFu);
    log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    const std::string message = ParseLog(log[0]).message;
    const std::string tail = ", \"JOX\", 0, " + stubcontrol::AddressText(gTempPathBuffer) + ")";
    ASSERT_GE(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
#endif
}

TEST(GetOriginal, ReplyTooLargeForTheBufferCountsAsNoLiveList) {
    Scratch s;
    s.Init();
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back("detail-of-computer-" + std::to_string(i) + "\tCOMPUTER-" +
                       std::to_string(i));
    s.SetActive(many);
    s.SetReplica(kReplica);
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
    EXPECT_EQ(o.result, 1);
    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(ParseLog(log[0]).error, static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(ReadBytes(OnlyTempFile(s)), ListFileBytes(kReplica));
    ExpectNothingOutstanding();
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
    WriteBytes(s.root + "\\rep\\ComputerList.txt",
              ListFileBytes({"wrong\tWRONG"}));

    // Deep folders whose texts are exactly 243 and 244 characters long.
    auto deepFolder = [&](size_t length) {
        std::string folder = s.root + "\\deep" + std::to_string(length);
        while (folder.size() + 1 < length) {
            size_t room = length - folder.size() - 2;
            folder += "\\" + std::string(room < 60 ? room : 60, 'd');
        }
        folder += "\\";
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
