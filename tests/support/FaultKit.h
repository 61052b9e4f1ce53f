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
//   request outcomes of FamilyCalls.h that a replaced call makes.
//
// The stand-ins' QELSTUB_* variables give the service's state: its active
// computers, its replica folder, whether it can be reached, the count of
// its reply. A replaced call that does not reach the stand-in notes
// itself in the stand-ins' journal, in the stand-in's own form, so that
// the journal still lists every call of the driver in order.
#pragma once

#include "FamilyCalls.h"
#include "Harness.h"
#include "ImportPatch.h"

#include <windows.h>

#include <stdio.h>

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

} // namespace faultkit
