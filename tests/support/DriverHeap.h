// The driver's malloc and free replaced through its import table for the
// object's life, in one of two ways:
//
// - kGuarded: every block ends against a page without access, so that a
//   write one byte past a block ends the program at once, with a message
//   that names the block. (A block whose size is not a multiple of 16 ends
//   up to 15 bytes before that page, as malloc's alignment wants.)
//   FailFrom(n) makes the nth allocation and every later one fail.
// - kNone: every allocation fails.
//
// Either way every pointer the driver frees is checked against what the
// replaced malloc gave, in the fault kit's one ledger: a free of anything else
// (a buffer on the stack, a block freed already) is a problem, and is not
// passed on; so is a block not freed by the time Problems() is asked. A fault in the
// driver's code (or after a return into a smashed stack) ends the program
// at once with status 3 and a message. One heap at a time, on one thread:
// the driver's requests it serves are made one after another.
#pragma once

#include "FaultKit.h"
#include "GuardPages.h"
#include "ImportPatch.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

class DriverHeap {
public:
    enum Mode { kGuarded, kNone };

    DriverHeap(HMODULE module, Mode mode) : patches_(module, kRows) {
        State &s = state();
        s.Reset();
        faultkit::TheLedger().Clear();
        if (mode == kNone)
            s.fails = faultkit::Always();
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
    void FailFrom(int n) { state().fails = {n, true, 0}; }
    int mallocCalls() const { return state().mallocCalls; }
    int blocksGiven() const { return state().blocksGiven; }

    // "" when every block given was freed exactly once and nothing else was
    // freed; otherwise what went wrong. The ledger starts afresh.
    std::string Problems() {
        State &s = state();
        const std::string text = faultkit::TheLedger().Problems();
        faultkit::TheLedger().Clear();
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
        faultkit::Countdown fails;
        HMODULE driver = nullptr;
        size_t page = 4096;
        std::map<void *, Block> blocks; // the pages of each block not freed, by address
        int mallocCalls = 0;
        int blocksGiven = 0;
        void Reset() {
            fails = faultkit::Countdown();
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
        if (s.fails.Next())
            return nullptr;
        const size_t pages = (size + s.page - 1) / s.page + (size == 0);
        std::unique_ptr<GuardedPages> run(new GuardedPages(1, pages));
        if (!run->ok())
            return nullptr;
        char *guard = run->End(0);
        char *block = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(guard - size) &
                                               ~static_cast<uintptr_t>(15));
        s.blocks[block] = {std::move(run), size, guard};
        faultkit::TheLedger().Take(block, faultkit::kMallocBlock,
                                   "of " + std::to_string(size) + " bytes");
        ++s.blocksGiven;
        return block;
    }

    static void __cdecl Free(void *p) {
        if (!p)
            return;
        State &s = state();
        if (!faultkit::TheLedger().Release(p, faultkit::kMallocBlock))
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
