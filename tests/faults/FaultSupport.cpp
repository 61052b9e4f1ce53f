/*
 * Puts bookkeeping between the driver and the functions it imports: a wrapper notes each pointer
 * in a ledger and passes the call on to the real function. The wrappers and ReleaseLedger meet in
 * one file-wide state, so two ReleaseLedger objects alive together would share and overwrite it. A
 * test constructs the object, checks that it applied, runs requests and then asks for the
 * problems. The remaining helpers set up and check single requests, reporting a mismatch as text
 * and success as an empty string.
 */
#include "FaultSupport.h"

#include "QelCommon.h"

#include <stdio.h>
#include <stdlib.h>


namespace faults {

namespace {

typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);
typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);

// Global because the wrappers are plain functions put in place of imports and receive no object
// pointer.
struct LedgerState {
    AllocFn alloc = nullptr;
    FreeFn freeAndClear = nullptr;
    CreateListFn createList = nullptr;
    DeleteListFn deleteList = nullptr;
    Ledger blocks{"block"};
    Ledger lists{"list"};
};
LedgerState gLedger;

// Every call is passed on, also a release of what is not held: the
// stand-ins' counters see what the driver did.
void *LedgerAlloc(int size) {
    void *block = gLedger.alloc(size);
    gLedger.blocks.Take(block);
    return block;
}

void LedgerFreeAndClear(void **ppBlock, uint32_t flags) {
    // Noted before the real call, while *ppBlock still holds the address.
    if (ppBlock)
        gLedger.blocks.Release(*ppBlock);
    gLedger.freeAndClear(ppBlock, flags);
}

int LedgerCreateList(FILE *stream, ComputerList **ppList) {
    const int result = gLedger.createList(stream, ppList);
    // Taken whatever the result is, so a list handed out along with a failure must be released
    // too.
    if (ppList)
        gLedger.lists.Take(*ppList);
    return result;
}

void LedgerDeleteList(ComputerList **ppList) {
    if (ppList)
        gLedger.lists.Release(*ppList);
    gLedger.deleteList(ppList);
}

} // namespace

ReleaseLedger::ReleaseLedger() {
    HMODULE driver = harness::LoadDriver().module;
    patches_[0].reset(new ImportPatch(driver, "QelCommon.dll", "QelAlloc",
                                      reinterpret_cast<void *>(&LedgerAlloc)));
    patches_[1].reset(new ImportPatch(driver, "QelCommon.dll", "QelFreeAndClear",
                                      reinterpret_cast<void *>(&LedgerFreeAndClear)));
    patches_[2].reset(new ImportPatch(driver, "QelComputerItem.dll", "QelCreateComputerList",
                                      reinterpret_cast<void *>(&LedgerCreateList)));
    patches_[3].reset(new ImportPatch(driver, "QelComputerItem.dll", "QelDeleteComputerList",
                                      reinterpret_cast<void *>(&LedgerDeleteList)));
    // The wrappers call through these pointers, so the driver must not run until all four are
    // stored.
    gLedger.alloc = reinterpret_cast<AllocFn>(patches_[0]->original());
    gLedger.freeAndClear = reinterpret_cast<FreeFn>(patches_[1]->original());
    gLedger.createList = reinterpret_cast<CreateListFn>(patches_[2]->original());
    gLedger.deleteList = reinterpret_cast<DeleteListFn>(patches_[3]->original());
    // gLedger outlives the object, so entries of an earlier ledger are dropped here.
    Clear();
}

ReleaseLedger::~ReleaseLedger() {
    for (auto &patch : patches_)
        patch.reset();
}

bool ReleaseLedger::applied() const {
    for (const auto &patch : patches_)
        if (!patch || !patch->applied())
            return false;
    return true;
}

void ReleaseLedger::Clear() {
    gLedger.blocks.Clear();
    gLedger.lists.Clear();
}

std::string ReleaseLedger::Problems() const {
    const std::string blocks = gLedger.blocks.Problems(), lists = gLedger.lists.Problems();
    // The separator appears only between two non-empty texts: "a" and "b" give "a; b", "a" alone
    // stays "a".
    return blocks + (blocks.empty() || lists.empty() ? "" : "; ") + lists;
}

int ReleaseLedger::blocksTaken() const {
    return gLedger.blocks.taken();
}

int ReleaseLedger::listsTaken() const {
    return gLedger.lists.taken();
}

const std::vector<std::string> kManyCallsLive = {"live-a\tALPHA", "live-b\tBRAVO",
                                                 "live-c\tCHARLIE"};
// alpha and bravo repeat live names in other letter case; DELTA and ECHO occur only here.
const std::vector<std::string> kManyCallsReplica = {"old-a\talpha", "old-d\tDELTA", "old-e\tECHO",
                                                    "old-b\tbravo"};

void InitForManyCalls(harness::Scratch &s) {
    s.Init();
    s.SetActive(kManyCallsLive);
    s.SetReplica(kManyCallsReplica);
    harness::SetEnv("QELSTUB_JOURNAL", "");
    harness::SetEnv("QELSTUB_LOG", "");
}

std::string RequestProblem(const std::string &response, const std::string &tempDir,
                           int expectedResult, const std::string &expectedList) {
    const char *argv[] = {"Tavrek.dll", response.c_str(), tempDir.c_str()};
    const harness::Outcome o = harness::GetOriginal(3, argv);
    if (o.result != expectedResult)
        return "result " + std::to_string(o.result) + ", last-error " + std::to_string(o.error);
    // An expected failure ends here, with the response file left unread.
    if (expectedResult == 0)
        return "";
    const std::string text = harness::ReadFile(response);
    const size_t end = text.find("\r\n");
    // The npos test must come first, since substr(npos) would throw.
    if (end == std::string::npos || text.substr(end) != "\r\nComputerList.txt\r\n")
        return "response \"" + text + "\"";
    const std::string temp = text.substr(0, end);
    const std::string list = harness::ReadFile(temp);
    // Its bytes are already in list, so the file goes even when the comparison fails.
    scratch::Remove(temp);
    if (list != expectedList)
        return "list file " + temp + " holds \"" + list + "\"";
    return "";
}

std::vector<std::string> LinesOf(const std::vector<std::string> &journal, const char *call) {
    std::vector<std::string> lines;
    // The space ends the name: "QelAlloc " does not match a line starting "QelAllocX ".
    const std::string prefix = std::string(call) + " ";
    for (const std::string &line : journal)
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

void EmptyFolder(const std::string &folder) {
    scratch::Empty(folder);
}

} // namespace faults
