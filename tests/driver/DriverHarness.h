// Loads Tavrek.dll as the host does and gives each test a scratch folder
// and a freshly configured set of stand-ins.
#pragma once

#include "ScratchFolder.h"
#include "TestFiles.h"
#include "TestPlatform.h"
#include "Tavrek.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness {

typedef QelResGetNameFn GetNameFn;
typedef QelResUsageFn UsageFn;
typedef QelResGetOriginalFn GetOriginalFn;
typedef int (*CounterFn)(void);

struct Driver {
    HMODULE module;
    GetNameFn getName;
    UsageFn usage;
    GetOriginalFn getOriginal;
    CounterFn blocksOutstanding;
    CounterFn listsOutstanding;
};

// The folder of the running test program, where the build puts every DLL.
using testfiles::ProgramFolder;
// Tavrek.dll loaded from ProgramFolder() once per process.
const Driver &LoadDriver();

// Every stand-in variable cleared; then the named ones set.
void ResetStubEnvironment();
void SetEnv(const char *name, const std::string &value);

// The whole file, binary; "" if missing.
inline std::string ReadFile(const std::string &path) { return testfiles::ReadBytes(path); }
bool FileExists(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes); // binary
using testfiles::Lines;                                      // split on "\n", CR kept
std::vector<std::string> FilesIn(const std::string &folder); // names only, sorted
void MakeFolders(const std::string &path);
// Removes a file or folder inside this run's own folders, nothing else.
using scratch::Remove;

// "detail\tname" lines as text mode writes them: CR LF on disk.
std::string ListFileBytes(const std::vector<std::string> &lines);

// One test's world: folders, stand-in configuration, journal and log.
struct Scratch {
    std::string root;      // Windows path, no trailing separator
    std::string tempDir;   // argv[2]
    std::string response;  // argv[1]
    std::string journal;
    std::string log;
    std::string replicaRoot;
    std::string activeFile;

    // Fresh folders named after the running test, inside the program's
    // scratch folder; stand-ins configured with journal and log, an empty
    // active list and no replica folder.
    void Init();
    void SetActive(const std::vector<std::string> &lines);
    void SetReplica(const std::vector<std::string> &lines);
    std::string ReplicaFile() const;

    // Function names of the journal, in call order.
    std::vector<std::string> Calls() const;
    std::vector<std::string> JournalLines() const;
    std::vector<std::string> LogLines() const;
    std::vector<std::string> TempFiles() const { return FilesIn(tempDir); }
};

// Runs QelResGetOriginal with a sentinel last-error value first.
struct Outcome {
    int result;
    DWORD error;
};
Outcome GetOriginal(int argc, const char *const *argv);
inline Outcome GetOriginal(const std::vector<const char *> &argv) {
    return GetOriginal(static_cast<int>(argv.size()), argv.data());
}

// Standard output redirected into a file, as a host that names no
// response file may have it.
struct CapturedStdout {
    int saved = -1;
    void Begin(const std::string &path);
    void End();
};

std::string Join(const std::vector<std::string> &parts, const char *sep);

// Whether the cases that need a small disk must run: scripts/test sets
// TAVREK_TEST_REQUIRE_DISKS=1 when it runs as root, where the disks can
// always be mounted.
bool DisksRequired();

} // namespace harness

// A case that cannot have its disk: skipped with the reason, or failed
// when the disks are required.
#define TAVREK_SKIP_OR_FAIL(reason)                                                                \
    do {                                                                                           \
        if (harness::DisksRequired())                                                              \
            FAIL() << reason << " (TAVREK_TEST_REQUIRE_DISKS=1)";                                  \
        else                                                                                       \
            GTEST_SKIP() << reason;                                                                \
    } while (0)
