#include "DriverHarness.h"

#include "StubControl.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace harness {

// The load runs once, on the first call, and its result is kept for the whole program. After a
// failed load that is a Driver whose members are all zero.
const Driver &LoadDriver() {
    static Driver driver = [] {
        Driver d = {};
        std::string path = ProgramFolder() + TAVREK_SEP TAVREK_MODULE("Tavrek");
        d.module = LoadLibraryA(path.c_str());
        if (!d.module) {
            ADD_FAILURE() << "LoadLibraryA(" << path << ") failed, error " << GetLastError();
            return d;
        }
        d.getName = reinterpret_cast<GetNameFn>(GetProcAddress(d.module, "QelResGetName"));
        d.usage = reinterpret_cast<UsageFn>(GetProcAddress(d.module, "QelResUsage"));
        d.getOriginal =
            reinterpret_cast<GetOriginalFn>(GetProcAddress(d.module, "QelResGetOriginal"));
        // The stand-ins came along as the driver's imports.
        d.blocksOutstanding = reinterpret_cast<CounterFn>(
            GetProcAddress(GetModuleHandleA(TAVREK_MODULE("QelCommon")), "QelStubBlocksOutstanding"));
        d.listsOutstanding = reinterpret_cast<CounterFn>(
            GetProcAddress(GetModuleHandleA(TAVREK_MODULE("QelComputerItem")), "QelStubListsOutstanding"));
        return d;
    }();
    return driver;
}

void ResetStubEnvironment() {
    stubcontrol::ClearAll();
}

void SetEnv(const char *name, const std::string &value) {
    stubcontrol::Set(name, value);
}

// True for folders as well as files; Scratch::Init relies on that for its root.
bool FileExists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ASSERT_TRUE returns from this function only: after a failed write the test is marked failed, but
// the caller runs on.
void WriteFile(const std::string &path, const std::string &bytes) {
    ASSERT_TRUE(testfiles::TryWriteBytes(path, bytes)) << path;
}

// Sorted, because the order of FindNextFileA depends on the file system. A missing folder gives an
// empty list, and subfolders are listed too.
std::vector<std::string> FilesIn(const std::string &folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + TAVREK_SEP "*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string name = data.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(h, &data));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

void MakeFolders(const std::string &path) {
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == TAVREK_SEP[0])
            CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
}

std::string ListFileBytes(const std::vector<std::string> &lines) {
    std::string bytes;
    for (const std::string &line : lines)
        bytes += line + TAVREK_TEXT_EOL;
    return bytes;
}

// Needs a running test, as current_test_info is null outside one.
static std::string TestFolderName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    return name;
}

void Scratch::Init() {
    root = scratch::Root() + TAVREK_SEP + TestFolderName();
    if (FileExists(root))
        Remove(root);
    tempDir = root + TAVREK_SEP "tmp";
    response = root + TAVREK_SEP "response.txt";
    journal = root + TAVREK_SEP "journal.txt";
    log = root + TAVREK_SEP "log.txt";
    replicaRoot = root + TAVREK_SEP "replica";
    activeFile = root + TAVREK_SEP "active.txt";
    MakeFolders(tempDir);
    // Comes before the settings below, so that the reset does not take them away again.
    ResetStubEnvironment();
    SetEnv("QELSTUB_JOURNAL", journal);
    SetEnv("QELSTUB_LOG", log);
    // Configured, so the stand-ins act as a service: no active computers
    // until SetActive, no replica folder until SetReplica.
    SetActive({});
    SetEnv("QELSTUB_NO_REPLICA", "1");
}

// Ends lines with a bare line feed, where SetReplica uses TAVREK_TEXT_EOL. No lines still leave an
// empty file.
void Scratch::SetActive(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    WriteFile(activeFile, text);
    SetEnv("QELSTUB_ACTIVE_FILE", activeFile);
}

std::string Scratch::ReplicaFile() const {
    return replicaRoot + TAVREK_SEP "COMPUTERLIST" TAVREK_SEP "ComputerList.txt";
}

void Scratch::SetReplica(const std::vector<std::string> &lines) {
    MakeFolders(replicaRoot + TAVREK_SEP "COMPUTERLIST");
    WriteFile(ReplicaFile(), ListFileBytes(lines));
    SetEnv("QELSTUB_REPLICA_ROOT", replicaRoot);
}

std::vector<std::string> Scratch::JournalLines() const {
    return testfiles::LinesWithoutCR(ReadFile(journal));
}

std::vector<std::string> Scratch::Calls() const {
    std::vector<std::string> calls;
    for (const std::string &line : JournalLines())
        calls.push_back(line.substr(0, line.find(' ')));
    // A line without a space is kept whole, as find then gives npos.
    return calls;
}

std::vector<std::string> Scratch::LogLines() const {
    return testfiles::LinesWithoutCR(ReadFile(log));
}

Outcome GetOriginal(int argc, const char *const *argv) {
    const Driver &d = LoadDriver();
    // A marker: if o.error still holds it, the driver set no error of its own.
    SetLastError(0xdeadbeef);
    Outcome o;
    o.result = d.getOriginal(argc, const_cast<char **>(argv));
    o.error = GetLastError();
    return o;
}

void CapturedStdout::Begin(const std::string &path) {
    // Text buffered so far must go to the old stdout before the descriptor changes; End flushes
    // for the same reason, while the file is still in place.
    fflush(stdout);
    saved = _dup(_fileno(stdout));
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
    _dup2(fd, _fileno(stdout));
    // Descriptor 1 now refers to the file by itself, so this one is no longer needed.
    _close(fd);
}

void CapturedStdout::End() {
    fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
}

bool DisksRequired() {
    const char *required = getenv("TAVREK_TEST_REQUIRE_DISKS");
    // Only the exact value 1 counts; unset or anything else is false.
    return required && strcmp(required, "1") == 0;
}

std::string Join(const std::vector<std::string> &parts, const char *sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? sep : "") + parts[i];
    return s;
}

} // namespace harness
