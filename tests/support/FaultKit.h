// The tests' one fault kit, for calls of the driver replaced through its
// imports (ImportPatch.h), the one way the tests make a call fail:
//
// - Countdown: which call fails, the Nth alone or the Nth and every one
//   after it;
// - Ledger, TheLedger(): the one ledger of what the driver is handed and
//   gives back (the family's blocks and lists, the blocks of its own
//   malloc), by address;
// - FamilyFaults: the family's calls, each replaced once by a wrapper that
//   passes it on, notes it in the ledger and fails it as armed: the
//   request outcomes of FamilyCalls.h that a replaced call makes;
// - DriverHeap: the driver's malloc and free, guarded or failing;
// - EveryNth: the one loop that fails each call of a request in turn.
//
// The stand-ins' QELSTUB_* variables give the service's state: its active
// computers, its replica folder, whether it can be reached, the count of
// its reply. A replaced call that does not reach the stand-in notes
// itself in the stand-ins' journal, in the stand-in's own form, so that
// the journal still lists every call of the driver in order.
#pragma once

#include "FamilyCalls.h"
#include "GuardPages.h"
#include "Harness.h"
#include "ImportPatch.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace faultkit {

// The Nth call fails (failAt, from 1), or (fromThereOn) that one and every
// one after it; failAt 0: none. Counts only while armed.
struct Countdown {
    int failAt = 0;
    bool fromThereOn = false;
    int calls = 0;

    bool Next() {
        if (failAt <= 0)
            return false;
        ++calls;
        return calls == failAt || (fromThereOn && calls > failAt);
    }
};
inline Countdown Always() {
    return {1, true, 0};
}

// Every call of a request failing in turn: `run(n)` makes its request
// with the Nth call failing (set up by the caller, e.g. Countdown{n, ...})
// and gives back how many calls it counted, or -1 to stop; the runs go on
// with N + 1 until one counted fewer than N, so that every call has failed
// once. The number of runs made.
template <typename Run> int EveryNth(Run run) {
    for (int n = 1;; ++n)
        if (run(n) < n)
            return n;
}

// What the driver is handed (a block, a list) and gives back, by address,
// each with its kind. Giving back anything not held (a second time, never
// handed out, or as another kind) is a problem, and so is handing out an
// address still held; whatever is still held when Problems() is asked was
// never given back. Safe from many threads.
class Ledger {
public:
    // `p` handed out (null is nothing); `note` tells more of it in a
    // problem, e.g. "of 24 bytes".
    void Take(const void *p, const char *kind, const std::string &note = "") {
        if (!p)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        ++taken_[kind];
        if (held_.count(p))
            problems_.push_back(std::string(kind) + " " + Hex(p) + " handed out while still held");
        held_[p] = {kind, note};
        given_.erase(p);
    }
    // `p` given back as a `kind` (null is nothing): true if it was held as
    // one; otherwise false, and the problem noted.
    bool Release(const void *p, const char *kind) {
        if (!p)
            return true;
        std::lock_guard<std::mutex> hold(lock_);
        auto it = held_.find(p);
        if (it != held_.end() && it->second.kind == kind) {
            held_.erase(it);
            given_.insert(p);
            return true;
        }
        problems_.push_back(std::string(kind) + " " + Hex(p) + " given back but not held (" +
                            (it != held_.end()      ? "it is a " + it->second.kind
                             : given_.count(p) != 0 ? std::string("given back already")
                                                    : std::string("never handed out")) +
                            ")");
        return false;
    }

    int taken(const char *kind) const {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = taken_.find(kind);
        return it == taken_.end() ? 0 : it->second;
    }
    // "" when everything handed out was given back exactly once and
    // nothing else was; otherwise what went wrong.
    std::string Problems() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::string text;
        for (const std::string &p : problems_)
            text += (text.empty() ? "" : "; ") + p;
        for (const auto &entry : held_)
            text += (text.empty() ? "" : "; ") + entry.second.kind + " " + Hex(entry.first) +
                    (entry.second.note.empty() ? "" : " " + entry.second.note) +
                    " never given back";
        return text;
    }
    // Starts afresh.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        held_.clear();
        given_.clear();
        problems_.clear();
        taken_.clear();
    }

private:
    struct Held {
        std::string kind, note;
    };
    static std::string Hex(const void *p) {
        char text[24];
        snprintf(text, sizeof text, "%p", p);
        return text;
    }

    mutable std::mutex lock_;
    std::map<const void *, Held> held_; // handed out, not given back
    std::set<const void *> given_;      // given back, until handed out again
    std::vector<std::string> problems_;
    std::map<std::string, int> taken_;
};
inline Ledger &TheLedger() {
    static Ledger ledger;
    return ledger;
}

// The kinds in the ledger.
constexpr const char *kFamilyBlock = "block";
constexpr const char *kFamilyList = "list";
constexpr const char *kMallocBlock = "block from malloc";

namespace detail {

struct FamilyState {
    harness::Family real = {}; // the calls the driver imports
    // Armed.
    Countdown noBlock;
    Countdown parser;
    bool partial = false; // the failing parser gives the first half of the list
    DWORD lastError = 0;  // left by the five calls below; 0: none
};
inline FamilyState &Family() {
    static FamilyState state;
    return state;
}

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
// The five calls after which the driver must not read the last-error
// value again leave the armed one in it, whatever they did.
inline void LeaveLastError() {
    if (Family().lastError)
        SetLastError(Family().lastError);
}

inline void *Alloc(int size) {
    FamilyState &s = Family();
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
inline void FreeAndClear(void **ppBlock, uint32_t flags) {
    if (ppBlock)
        TheLedger().Release(*ppBlock, kFamilyBlock);
    Family().real.freeAndClear(ppBlock, flags);
    LeaveLastError();
}
inline const char *ErrorString(uint32_t code) {
    const char *text = Family().real.errorString(code);
    LeaveLastError();
    return text;
}
inline void Cleanup() {
    Family().real.cleanup();
    LeaveLastError();
}
// A failing parser gives no list, without reading the stream, or
// (partial) the first half of the list the stand-in parsed, a list that
// the driver must release all the same and not read.
inline int CreateList(FILE *stream, ComputerList **ppList) {
    FamilyState &s = Family();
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
inline void DeleteList(ComputerList **ppList) {
    if (ppList)
        TheLedger().Release(*ppList, kFamilyList);
    Family().real.deleteList(ppList);
    LeaveLastError();
}

} // namespace detail

// The family's calls of the driver replaced for the object's life, all
// passed on and noted in the ledger until a fault is armed. One at a
// time; replacements made later must end first. The wrappers may be
// called from many threads while nothing is armed.
class FamilyFaults {
public:
    FamilyFaults() {
        detail::FamilyState &s = detail::Family();
        s = detail::FamilyState();
        const ImportPatchRow rows[] = {
            {"QelCommon.dll", "QelAlloc", &detail::Alloc, &s.real.alloc},
            {"QelCommon.dll", "QelFreeAndClear", &detail::FreeAndClear, &s.real.freeAndClear},
            {"QelCommon.dll", "QelGetErrorString", &detail::ErrorString, &s.real.errorString},
            {"QelClient.dll", "QelCleanup", &detail::Cleanup, &s.real.cleanup},
            {"QelComputerItem.dll", "QelCreateComputerList", &detail::CreateList,
             &s.real.createList},
            {"QelComputerItem.dll", "QelDeleteComputerList", &detail::DeleteList,
             &s.real.deleteList},
        };
        patches_.reset(new ImportPatches(harness::LoadDriver().module, rows));
        TheLedger().Clear();
    }
    FamilyFaults(const FamilyFaults &) = delete;
    FamilyFaults &operator=(const FamilyFaults &) = delete;

    bool applied() const { return patches_->applied(); }

    // The outcome of the live side that a replaced call makes:
    // Live::NoBlock, QelAlloc gives no block (as when no memory is left)
    // from the countdown's call on. The others are the service's state,
    // and arm nothing.
    void Arm(familycalls::Live live, Countdown when = Always()) {
        if (live == familycalls::Live::NoBlock)
            detail::Family().noBlock = when;
    }
    // Of the replicated side: Replica::ParserGivesNull and
    // ParserGivesPartialList, QelCreateComputerList fails.
    void Arm(familycalls::Replica replica, Countdown when = Always()) {
        if (replica == familycalls::Replica::ParserGivesNull ||
            replica == familycalls::Replica::ParserGivesPartialList) {
            detail::Family().parser = when;
            detail::Family().partial = replica == familycalls::Replica::ParserGivesPartialList;
        }
    }
    // QelAlloc, QelFreeAndClear, QelGetErrorString, QelCleanup and
    // QelDeleteComputerList leave `value` as the last-error value (0: they
    // leave what the stand-in left).
    void ChangeLastError(DWORD value) { detail::Family().lastError = value; }
    // Nothing fails any more, and no last-error value is left.
    void Disarm() {
        detail::FamilyState &s = detail::Family();
        s.noBlock = s.parser = Countdown();
        s.lastError = 0;
    }

    int blocksTaken() const { return TheLedger().taken(kFamilyBlock); }
    int listsTaken() const { return TheLedger().taken(kFamilyList); }

private:
    std::unique_ptr<ImportPatches> patches_;
};

// The driver's malloc and free replaced through its import table for the
// object's life, in one of two ways:
//
// - kGuarded: every block ends against a page without access, so that a
//   write one byte past a block ends the program at once, with a message
//   that names the block. (A block whose size is not a multiple of 16 ends
//   up to 15 bytes before that page, as malloc's alignment wants.) Fail()
//   or DecideWith() say which allocations fail.
// - kNone: every allocation fails.
//
// Either way every pointer the driver frees is checked against what the
// replaced malloc gave, in the one ledger: a free of anything else (a
// buffer on the stack, a block freed already) is a problem, and is not
// passed on; so is a block not freed by the time Problems() is asked. A
// fault in the driver's code (or after a return into a smashed stack)
// ends the program at once with status 3 and a message. One heap at a
// time, on one thread: the driver's requests it serves are made one after
// another.
class DriverHeap {
public:
    enum Mode { kGuarded, kNone };

    DriverHeap(HMODULE module, Mode mode) : patches_(module, kRows) {
        State &s = state();
        s.Reset();
        TheLedger().Clear();
        if (mode == kNone)
            s.fails = Always();
        s.driver = module;
        s.page = GuardedPages::PageSize();
        handler_ = AddVectoredExceptionHandler(1, &OnException);
    }
    ~DriverHeap() {
        if (handler_)
            RemoveVectoredExceptionHandler(handler_);
        // Blocks the driver kept are returned here, after Problems() has
        // had its say.
        state().Reset();
    }
    DriverHeap(const DriverHeap &) = delete;
    DriverHeap &operator=(const DriverHeap &) = delete;

    bool applied() const { return patches_.applied() && handler_; }
    // Which allocations fail from now on.
    void Fail(Countdown when) { state().fails = when; }
    // Or `fails` says, for a caller that numbers all of the driver's calls
    // itself.
    void DecideWith(bool (*fails)()) { state().decide = fails; }
    // The allocations counted since Fail().
    int countedCalls() const { return state().fails.calls; }
    int mallocCalls() const { return state().mallocCalls; }
    int blocksGiven() const { return state().blocksGiven; }

    // "" when every block given was freed exactly once and nothing else was
    // freed; otherwise what went wrong. The ledger starts afresh.
    std::string Problems() {
        State &s = state();
        const std::string text = TheLedger().Problems();
        TheLedger().Clear();
        s.blocks.clear();
        return text;
    }

private:
    struct Block {
        std::unique_ptr<GuardedPages> pages;
        size_t size; // asked for
        char *guard; // the page without access after it
    };
    struct State {
        Countdown fails;
        bool (*decide)() = nullptr;
        HMODULE driver = nullptr;
        size_t page = 4096;
        std::map<void *, Block> blocks; // the pages of each block not freed, by address
        int mallocCalls = 0;
        int blocksGiven = 0;
        void Reset() {
            fails = Countdown();
            decide = nullptr;
            driver = nullptr;
            page = 4096;
            blocks.clear();
            mallocCalls = 0;
            blocksGiven = 0;
        }
    };
    static State &state() {
        static State s;
        return s;
    }

    static void *__cdecl Malloc(size_t size) {
        State &s = state();
        ++s.mallocCalls;
        if (s.decide ? s.decide() : s.fails.Next())
            return nullptr;
        const size_t pages = (size + s.page - 1) / s.page + (size == 0);
        std::unique_ptr<GuardedPages> run(new GuardedPages(1, pages));
        if (!run->ok())
            return nullptr;
        char *guard = run->End(0);
        char *block = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(guard - size) &
                                               ~static_cast<uintptr_t>(15));
        s.blocks[block] = {std::move(run), size, guard};
        TheLedger().Take(block, kMallocBlock, "of " + std::to_string(size) + " bytes");
        ++s.blocksGiven;
        return block;
    }

    static void __cdecl Free(void *p) {
        if (!p)
            return;
        State &s = state();
        if (!TheLedger().Release(p, kMallocBlock))
            return;
        s.blocks.erase(p);
    }

    // An access to a guard page, or any fault in the driver's code or at an
    // address of no module (a return into a smashed stack): said at once,
    // and the program ends with status 3, since the request cannot go on
    // and Wine may end a program whose stack is smashed with status 0.
    static LONG CALLBACK OnException(EXCEPTION_POINTERS *info) {
        const EXCEPTION_RECORD *r = info->ExceptionRecord;
        const DWORD code = r->ExceptionCode;
        if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_ILLEGAL_INSTRUCTION &&
            code != EXCEPTION_PRIV_INSTRUCTION && code != EXCEPTION_STACK_OVERFLOW)
            return EXCEPTION_CONTINUE_SEARCH;
        if (code == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
            const char *at = reinterpret_cast<const char *>(r->ExceptionInformation[1]);
            for (const auto &held : state().blocks) {
                const Block &b = held.second;
                if (at >= b.guard && at < b.guard + state().page) {
                    const char *end = static_cast<const char *>(held.first) + b.size;
                    fprintf(stderr,
                            "DriverHeap: the driver %s past the end of a block of %u bytes from "
                            "malloc: at its end + %u (the block at %p)\n",
                            r->ExceptionInformation[0] == 1 ? "wrote" : "read",
                            static_cast<unsigned>(b.size), static_cast<unsigned>(at - end),
                            held.first);
                    fflush(stderr);
                    _Exit(3);
                }
            }
        }
        HMODULE where = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(r->ExceptionAddress), &where);
        if (where && where != state().driver)
            return EXCEPTION_CONTINUE_SEARCH; // the system's own, which may expect it
        fprintf(stderr, "DriverHeap: exception 0x%08X at %p, %s\n", static_cast<unsigned>(code),
                r->ExceptionAddress,
                where ? "in the driver's code" : "outside every module (a smashed stack?)");
        fflush(stderr);
        _Exit(3);
    }

    static inline const ImportPatchRow kRows[] = {
        {"msvcrt.dll", "malloc", &Malloc, nullptr},
        {"msvcrt.dll", "free", &Free, nullptr},
    };
    ImportPatches patches_;
    void *handler_ = nullptr;
};

} // namespace faultkit
