// What the fault, load and hostile-input tests share: a ledger of every
// block and list the driver takes from the family, and readers of the
// journal and the log.
#pragma once

#include "Harness.h"
#include "ImportPatch.h"
#include "Ledger.h"
#include "QelComputerItem.h"
#include "ReferenceMerge.h"
#include "StubControl.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace faults {

// Patches the driver's imports of QelAlloc, QelFreeAndClear,
// QelCreateComputerList and QelDeleteComputerList with pass-through
// wrappers that note the real pointers in a Ledger each, so that
// "released exactly once" is checked by address and not only by the
// stand-ins' counters. One at a time; the wrappers may be called from
// many threads.
class ReleaseLedger {
public:
    ReleaseLedger();
    ~ReleaseLedger();
    ReleaseLedger(const ReleaseLedger &) = delete;
    ReleaseLedger &operator=(const ReleaseLedger &) = delete;

    bool applied() const;
    void Clear();
    // "" when every block and list taken since Clear() was released once
    // and nothing else was released; otherwise what went wrong.
    std::string Problems() const;
    int blocksTaken() const;
    int listsTaken() const;

private:
    std::unique_ptr<ImportPatch> patches_[4];
};

// The lists of the tests that make many requests in a row (load, long
// run): live and replicated entries, some names in both.
extern const std::vector<std::string> kManyCallsLive;
extern const std::vector<std::string> kManyCallsReplica;
// A fresh scratch with those lists and with journal and log off: they
// would grow with every request, and threads would share the one file.
void InitForManyCalls(harness::Scratch &s);

// One request with a response file and its checks: the result, then (on
// success) the response lines and the list file's bytes. "" when all is
// right. The temporary file is deleted afterwards so the folder does not
// grow.
std::string RequestProblem(const std::string &response, const std::string &tempDir,
                           int expectedResult, const std::string &expectedList);

// "Function key=value ..." -> value, or "<missing>".
using stubcontrol::Field;
// Journal lines of the function `call`.
std::vector<std::string> LinesOf(const std::vector<std::string> &journal, const char *call);

// The stand-ins' log lines, whole.
using stubcontrol::LogEntry;
using stubcontrol::ParseLog;

// The reason the driver gives for a failed write or close when the C
// runtime reports the failure without a last-error value, and for a
// failed open without one.
constexpr DWORD kSilentWriteError = ERROR_WRITE_FAULT;
constexpr DWORD kSilentOpenError = ERROR_OPEN_FAILED;

// Deletes everything in a folder of this run (scratch::Empty).
void EmptyFolder(const std::string &folder);

} // namespace faults
