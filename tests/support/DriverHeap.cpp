#include "DriverHeap.h"

#include "GuardPages.h"
#include "ImportPatch.h"
#include "Ledger.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>

namespace faultkit {

namespace {

struct Block {
    std::unique_ptr<GuardedPages> pages;
    size_t size; // asked for
    char *guard; // the page without access after it
};
struct HeapState {
    std::function<bool()> fails;
    HMODULE driver = nullptr;
    size_t page = 4096;
    std::map<void *, Block> blocks; // the pages of each block not freed, by address
};
HeapState &State() {
    static HeapState s;
    return s;
}

void *__cdecl Malloc(size_t size) {
    HeapState &s = State();
    if (s.fails && s.fails())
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
    return block;
}

void __cdecl Free(void *p) {
    if (!p)
        return;
    if (!TheLedger().Release(p, kMallocBlock))
        return;
    State().blocks.erase(p);
}

// An access to a guard page, or any fault in the driver's code or at an
// address of no module (a return into a smashed stack): said at once, and
// the program ends with status 3, since the request cannot go on and Wine
// may end a program whose stack is smashed with status 0.
LONG CALLBACK OnException(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *r = info->ExceptionRecord;
    const DWORD code = r->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_ILLEGAL_INSTRUCTION &&
        code != EXCEPTION_PRIV_INSTRUCTION && code != EXCEPTION_STACK_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH;
    if (code == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        const char *at = reinterpret_cast<const char *>(r->ExceptionInformation[1]);
        for (const auto &held : State().blocks) {
            const Block &b = held.second;
            if (at >= b.guard && at < b.guard + State().page) {
                const char *end = static_cast<const char *>(held.first) + b.size;
                fprintf(stderr,
                        "DriverHeap: the driver %s past the end of a block of %u bytes from "
                        "malloc: at its end + %u (the block at %p)\n",
                        r->ExceptionInformation[0] == 1 ? "wrote" : "read",
                        static_cast<unsigned>(b.size), static_cast<unsigned>(at - end), held.first);
                fflush(stderr);
                _Exit(3);
            }
        }
    }
    HMODULE where = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(r->ExceptionAddress), &where);
    if (where && where != State().driver)
        return EXCEPTION_CONTINUE_SEARCH; // the system's own, which may expect it
    fprintf(stderr, "DriverHeap: exception 0x%08X at %p, %s\n", static_cast<unsigned>(code),
            r->ExceptionAddress,
            where ? "in the driver's code" : "outside every module (a smashed stack?)");
    fflush(stderr);
    _Exit(3);
}

} // namespace

DriverHeap::DriverHeap(HMODULE module) {
    HeapState &s = State();
    s = HeapState();
    TheLedger().Clear();
    s.driver = module;
    s.page = GuardedPages::PageSize();
    const ImportPatchRow rows[] = {
        {"msvcrt.dll", "malloc", &Malloc, nullptr},
        {"msvcrt.dll", "free", &Free, nullptr},
    };
    patches_.reset(new ImportPatches(module, rows));
    handler_ = AddVectoredExceptionHandler(1, &OnException);
}

DriverHeap::~DriverHeap() {
    if (handler_)
        RemoveVectoredExceptionHandler(handler_);
    patches_.reset();
    // Blocks the driver kept are returned here, after Problems() has had
    // its say.
    State() = HeapState();
}

bool DriverHeap::applied() const {
    return patches_->applied() && handler_;
}

void DriverHeap::FailWhen(std::function<bool()> fails) {
    State().fails = std::move(fails);
}

std::string DriverHeap::Problems() {
    const std::string text = TheLedger().Problems();
    TheLedger().Clear();
    State().blocks.clear();
    return text;
}

} // namespace faultkit
