// The harness of the driver's and the family's tests: Tavrek.dll and the
// three stand-ins loaded from the test program's folder as a host loads
// them, a scratch folder of each test's own with the stand-ins configured
// in it, one request of the driver with its last-error value, the file
// helpers the tests share.
#pragma once

#include "MergeContract.h"
#include "QelRecords.h"
#include "ScratchFolder.h"
#include "StubControl.h"
#include "Tavrek.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

namespace harness {

struct Driver {
    HMODULE module;
    QelResGetNameFn getName;
    QelResUsageFn usage;
    QelResGetOriginalFn getOriginal;
};

// Tavrek.dll loaded from ProgramFolder() once per process; the stand-ins
// come along as its imports, their counters read through StubControl.h.
const Driver &LoadDriver();

// The stand-ins' exports, each DLL loaded from ProgramFolder() once per
// process; a test fails if a DLL or an export is missing.
struct Family {
    // QelCommon.dll
    void *(*alloc)(int);
    void (*freeAndClear)(void **, uint32_t);
    const char *(*errorString)(uint32_t);
    int (*replicaFolder)(char *, uint32_t, const char *);
    int (*log)(const char *, int, uint32_t, const char *, ...);
    void (*journal)(const char *, ...);
    // QelClient.dll
    int (*startup)(void);
    int (*control)(ControlRequest *);
    void (*cleanup)(void);
    // QelComputerItem.dll
    int (*createList)(FILE *, ComputerList **);
    void (*deleteList)(ComputerList **);
};
const Family &LoadFamily();

// "detail\tname" lines as text mode writes them: CR LF on disk.
std::string ListFileBytes(const std::vector<std::string> &lines);

std::string Join(const std::vector<std::string> &parts, const char *sep);

// The entries of a list, checking that every pointer is set.
std::vector<contract::Entry> Entries(const ComputerList *list);
// "detail<TAB>name" lines as entries (the name after the last tab), and
// back.
inline std::vector<contract::Entry> Entries(const std::vector<std::string> &lines) {
    return contract::EntriesOfLines(lines);
}
std::vector<std::string> AsLines(const std::vector<contract::Entry> &entries);
// For failure messages: the count, and each text cut at 40 bytes.
std::string Describe(const std::vector<contract::Entry> &entries);

// The list file's bytes for the entries, merged by definition
// (MergeContract.h), as text mode leaves them on disk.
inline std::string MergedListBytes(const std::vector<contract::Entry> &live,
                                   const std::vector<contract::Entry> &replica) {
    return contract::MergedBytes(live, replica, TAVREK_TEXT_EOL);
}

// The running test as a folder name: "Suite.Case", every character but
// letters, digits and '.' as '_'.
std::string TestFolderName();

// One test's world: folders, stand-in configuration, journal and log.
struct Scratch {
    std::string root;     // Windows path, no trailing separator
    std::string tempDir;  // argv[2]
    std::string response; // argv[1]
    std::string journal;
    std::string log;
    std::string replicaRoot;
    std::string activeFile;

    // Fresh folders named after the running test, inside the program's
    // scratch folder; every stand-in variable cleared, then the stand-ins
    // configured as a service with an empty active list and no replica
    // folder, and (unless `quiet`) with journal and log.
    void Init(bool quiet = false);
    void SetActive(const std::vector<std::string> &lines);
    void SetReplica(const std::vector<std::string> &lines);
    std::string ReplicaFile() const;
    std::string Path(const std::string &name) const { return root + "\\" + name; }

    // Function names of the journal, in call order.
    std::vector<std::string> Calls() const;
    std::vector<std::string> JournalLines() const;
    std::vector<std::string> LogLines() const;
    std::vector<std::string> TempFiles() const { return testfiles::FilesIn(tempDir); }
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

// A test of the stand-ins themselves: its scratch is configured as a
// service with no active computers and no replica folder, without journal
// or log; it ends with every block and list released, and its folder is
// removed when it passed.
class FamilyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string &name) const { return scratch_.Path(name); }
    const Family &f() const { return *family_; }

    Scratch scratch_;
    const Family *family_ = nullptr;
};

// What the tests of faults, load and long runs add.

// The lists of the tests that make many requests in a row (load, long
// run): live and replicated entries, some names in both.
extern const std::vector<std::string> kManyCallsLive;
extern const std::vector<std::string> kManyCallsReplica;
// A fresh scratch with those lists and with journal and log off: they
// would grow with every request, and threads would share the one file.
void InitForManyCalls(Scratch &s);

// One request with a response file and its checks: the result, then (on
// success) the response lines and the list file's bytes. "" when all is
// right. The temporary file is deleted afterwards so the folder does not
// grow.
std::string RequestProblem(const std::string &response, const std::string &tempDir,
                           int expectedResult, const std::string &expectedList);

// The reason the driver gives for a failed write or close when the C
// runtime reports the failure without a last-error value, and for a
// failed open without one.
constexpr DWORD kSilentWriteError = ERROR_WRITE_FAULT;
constexpr DWORD kSilentOpenError = ERROR_OPEN_FAILED;

} // namespace harness
