#include "FamilyFaults.h"

#include "Harness.h"
#include "ImportPatch.h"
#include "Ledger.h"

#include <stdio.h>

#include <string>

namespace faultkit {

namespace {

struct FamilyState {
    harness::Family real = {}; // the calls the driver imports
    // Armed.
    Countdown noBlock;
    Countdown parser;
    bool partial = false; // the failing parser gives the first half of the list
    DWORD lastError = 0;  // left by the five calls below; 0: none
};
FamilyState &State() {
    static FamilyState state;
    return state;
}

// A line in the stand-ins' journal, which keeps the last-error value.
void Note(const std::string &line) {
    typedef void (*JournalFn)(const char *, ...);
    static const JournalFn journal = reinterpret_cast<JournalFn>(
        GetProcAddress(GetModuleHandleA("QelCommon.dll"), "QelStubJournal"));
    if (journal)
        journal("%s", line.c_str());
}
const char *Ptr(const void *p) {
    return p ? "ptr" : "null";
}
// The five calls after which the driver must not read the last-error
// value again leave the armed one in it, whatever they did.
void LeaveLastError() {
    if (State().lastError)
        SetLastError(State().lastError);
}

void *Alloc(int size) {
    FamilyState &s = State();
    void *block = nullptr;
    if (s.noBlock.Next()) {
        Note("QelAlloc cbSize=" + std::to_string(size) + " result=null");
    } else {
        block = s.real.alloc(size);
        TheLedger().Take(block, kFamilyBlock);
    }
    LeaveLastError();
    return block;
}
// Every release is passed on, also one of what is not held: the
// stand-ins' counters see what the driver did.
void FreeAndClear(void **ppBlock, uint32_t flags) {
    if (ppBlock)
        TheLedger().Release(*ppBlock, kFamilyBlock);
    State().real.freeAndClear(ppBlock, flags);
    LeaveLastError();
}
const char *ErrorString(uint32_t code) {
    const char *text = State().real.errorString(code);
    LeaveLastError();
    return text;
}
void Cleanup() {
    State().real.cleanup();
    LeaveLastError();
}
// A failing parser gives no list, without reading the stream, or
// (partial) the first half of the list the stand-in parsed, a list that
// the driver must release all the same and not read.
int CreateList(FILE *stream, ComputerList **ppList) {
    FamilyState &s = State();
    const bool fails = s.parser.Next();
    if (fails && !s.partial) {
        if (ppList)
            *ppList = nullptr;
        Note(std::string("QelCreateComputerList stream=") + Ptr(stream) + " ppList=" + Ptr(ppList) +
             " result=0 count=0");
        return 0;
    }
    const int result = s.real.createList(stream, ppList);
    if (ppList)
        TheLedger().Take(*ppList, kFamilyList);
    if (!fails)
        return result;
    if (ppList && *ppList)
        (*ppList)->count /= 2;
    return 0;
}
void DeleteList(ComputerList **ppList) {
    if (ppList)
        TheLedger().Release(*ppList, kFamilyList);
    State().real.deleteList(ppList);
    LeaveLastError();
}

} // namespace

FamilyFaults::FamilyFaults() {
    FamilyState &s = State();
    s = FamilyState();
    const ImportPatchRow rows[] = {
        {"QelCommon.dll", "QelAlloc", &Alloc, &s.real.alloc},
        {"QelCommon.dll", "QelFreeAndClear", &FreeAndClear, &s.real.freeAndClear},
        {"QelCommon.dll", "QelGetErrorString", &ErrorString, &s.real.errorString},
        {"QelClient.dll", "QelCleanup", &Cleanup, &s.real.cleanup},
        {"QelComputerItem.dll", "QelCreateComputerList", &CreateList, &s.real.createList},
        {"QelComputerItem.dll", "QelDeleteComputerList", &DeleteList, &s.real.deleteList},
    };
    patches_.reset(new ImportPatches(harness::LoadDriver().module, rows));
    TheLedger().Clear();
}

FamilyFaults::~FamilyFaults() = default;

bool FamilyFaults::applied() const {
    return patches_->applied();
}

void FamilyFaults::Arm(familycalls::Armed armed, Countdown when) {
    FamilyState &s = State();
    switch (armed) {
    case familycalls::Armed::None:
        return;
    case familycalls::Armed::AllocGivesNull:
        s.noBlock = when;
        return;
    case familycalls::Armed::ParserGivesNull:
    case familycalls::Armed::ParserGivesPartialList:
        s.parser = when;
        s.partial = armed == familycalls::Armed::ParserGivesPartialList;
        return;
    }
}

void FamilyFaults::ChangeLastError(DWORD value) {
    State().lastError = value;
}

void FamilyFaults::Disarm() {
    FamilyState &s = State();
    s.noBlock = s.parser = Countdown();
    s.lastError = 0;
}

} // namespace faultkit
