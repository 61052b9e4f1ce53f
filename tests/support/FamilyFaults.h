// Family calls that fail, for the driver's tests: the driver's own import
// of the call replaced for the object's life (ImportPatch.h), the one way
// these tests make a call fail or misbehave. The stand-ins' QELSTUB_*
// variables give the service's state only: its active computers, its
// replica folder, whether it can be reached, the count of its reply.
//
// A replaced call that does not reach the stand-in notes itself in the
// stand-ins' journal, in the stand-in's own form, so that the journal
// still lists every call of the driver in order. One object of a kind at
// a time; replacements made later must end first.
#pragma once

#include "Harness.h"
#include "ImportPatch.h"

#include <windows.h>

#include <memory>
#include <string>

namespace familyfaults {

namespace detail {

typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);
typedef const char *(*ErrorStringFn)(uint32_t);
typedef void (*CleanupFn)(void);
typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);

// A line in the stand-ins' journal, which keeps the last-error value.
inline void Note(const std::string &line) {
    typedef void (*JournalFn)(const char *, ...);
    static const JournalFn journal = reinterpret_cast<JournalFn>(
        GetProcAddress(GetModuleHandleA("QelCommon.dll"), "QelStubJournal"));
    if (journal)
        journal("%s", line.c_str());
}
inline const char *Ptr(const void *p) {
    return p ? "ptr" : "null";
}

struct ParserState {
    bool partial = false;
    CreateListFn real = nullptr;
    int calls = 0;
};
inline ParserState &Parser() {
    static ParserState state;
    return state;
}

struct LastErrorState {
    DWORD value = 0;
    AllocFn alloc = nullptr;
    FreeFn freeAndClear = nullptr;
    ErrorStringFn errorString = nullptr;
    CleanupFn cleanup = nullptr;
    DeleteListFn deleteList = nullptr;
};
inline LastErrorState &LastError() {
    static LastErrorState state;
    return state;
}

} // namespace detail

// QelAlloc gives no block, as when no memory is left.
class NoBlock {
public:
    NoBlock() {
        calls() = 0;
        const ImportPatchRow rows[] = {{"QelCommon.dll", "QelAlloc", &Alloc, nullptr}};
        patches_.reset(new ImportPatches(harness::LoadDriver().module, rows));
    }
    bool applied() const { return patches_->applied(); }
    static int &calls() {
        static int n = 0;
        return n;
    }

private:
    static void *Alloc(int size) {
        ++calls();
        detail::Note("QelAlloc cbSize=" + std::to_string(size) + " result=null");
        return nullptr;
    }
    std::unique_ptr<ImportPatches> patches_;
};

// QelCreateComputerList fails: with no list (kNull), without reading the
// stream, or (kPartial) after the stand-in has parsed it, with the first
// half of its entries left in the caller's pointer, a list that the driver
// must release all the same and not read.
class ParserFails {
public:
    enum Mode { kNull, kPartial };
    explicit ParserFails(Mode mode) {
        detail::ParserState &s = detail::Parser();
        s = detail::ParserState();
        s.partial = mode == kPartial;
        const ImportPatchRow rows[] = {
            {"QelComputerItem.dll", "QelCreateComputerList", &Create, &s.real}};
        patches_.reset(new ImportPatches(harness::LoadDriver().module, rows));
    }
    bool applied() const { return patches_->applied(); }
    int calls() const { return detail::Parser().calls; }

private:
    static int Create(FILE *stream, ComputerList **ppList) {
        detail::ParserState &s = detail::Parser();
        ++s.calls;
        if (!s.partial) {
            if (ppList)
                *ppList = nullptr;
            detail::Note(std::string("QelCreateComputerList stream=") + detail::Ptr(stream) +
                         " ppList=" + detail::Ptr(ppList) + " result=0 count=0");
            return 0;
        }
        s.real(stream, ppList);
        if (ppList && *ppList)
            (*ppList)->count /= 2;
        return 0;
    }
    std::unique_ptr<ImportPatches> patches_;
};

// The five calls after which the driver must not read the last-error
// value again (QelAlloc, QelFreeAndClear, QelGetErrorString, QelCleanup,
// QelDeleteComputerList) leave `value` in it, whatever they did.
class LastErrorChanged {
public:
    explicit LastErrorChanged(DWORD value) {
        const HMODULE driver = harness::LoadDriver().module;
        detail::LastErrorState &s = detail::LastError();
        s = detail::LastErrorState();
        s.value = value;
        const ImportPatchRow rows[] = {
            {"QelCommon.dll", "QelAlloc", &Alloc, &s.alloc},
            {"QelCommon.dll", "QelFreeAndClear", &FreeAndClear, &s.freeAndClear},
            {"QelCommon.dll", "QelGetErrorString", &ErrorString, &s.errorString},
            {"QelClient.dll", "QelCleanup", &Cleanup, &s.cleanup},
            {"QelComputerItem.dll", "QelDeleteComputerList", &DeleteList, &s.deleteList},
        };
        patches_.reset(new ImportPatches(driver, rows));
    }
    bool applied() const { return patches_->applied(); }

private:
    static void *Alloc(int size) {
        void *block = detail::LastError().alloc(size);
        SetLastError(detail::LastError().value);
        return block;
    }
    static void FreeAndClear(void **ppBlock, uint32_t flags) {
        detail::LastError().freeAndClear(ppBlock, flags);
        SetLastError(detail::LastError().value);
    }
    static const char *ErrorString(uint32_t code) {
        const char *text = detail::LastError().errorString(code);
        SetLastError(detail::LastError().value);
        return text;
    }
    static void Cleanup() {
        detail::LastError().cleanup();
        SetLastError(detail::LastError().value);
    }
    static void DeleteList(ComputerList **ppList) {
        detail::LastError().deleteList(ppList);
        SetLastError(detail::LastError().value);
    }
    std::unique_ptr<ImportPatches> patches_;
};

// One of the failing calls above by name, for the rows of a table.
enum class Failure { None, NoBlock, ParserGivesNull, ParserGivesPartialList };
class Failing {
public:
    explicit Failing(Failure failure) {
        if (failure == Failure::NoBlock)
            noBlock_.reset(new NoBlock);
        if (failure == Failure::ParserGivesNull)
            parser_.reset(new ParserFails(ParserFails::kNull));
        if (failure == Failure::ParserGivesPartialList)
            parser_.reset(new ParserFails(ParserFails::kPartial));
    }
    bool applied() const {
        return (!noBlock_ || noBlock_->applied()) && (!parser_ || parser_->applied());
    }

private:
    std::unique_ptr<NoBlock> noBlock_;
    std::unique_ptr<ParserFails> parser_;
};

} // namespace familyfaults
