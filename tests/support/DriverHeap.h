// The driver's malloc and free replaced through its import table
// (ImportPatch.h) for the object's life: every block ends against a page
// without access, so that a write one byte past a block ends the program
// at once, with a message that names the block. (A block whose size is not
// a multiple of 16 ends up to 15 bytes before that page, as malloc's
// alignment wants.) FailWhen() says which allocations fail.
//
// Every pointer the driver frees is checked against what the replaced
// malloc gave, in the one ledger (Ledger.h), which also counts the blocks
// given: a free of anything else (a buffer on the stack, a block freed
// already) is a problem, and is not passed on; so is a block not freed by
// the time Problems() is asked. A fault in the driver's code (or after a
// return into a smashed stack) ends the program at once with status 3 and
// a message. One heap at a time, on one thread: the driver's requests it
// serves are made one after another.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

class ImportPatches;

namespace faultkit {

class DriverHeap {
public:
    explicit DriverHeap(HMODULE module);
    ~DriverHeap();
    DriverHeap(const DriverHeap &) = delete;
    DriverHeap &operator=(const DriverHeap &) = delete;

    bool applied() const;
    // Which allocations fail from now on: `fails` is asked at each, in the
    // order the driver makes them (e.g. a Countdown's Next()); until it is
    // given, none does.
    void FailWhen(std::function<bool()> fails);

    // "" when every block given was freed exactly once and nothing else was
    // freed; otherwise what went wrong. The ledger starts afresh.
    std::string Problems();

private:
    std::unique_ptr<ImportPatches> patches_;
    void *handler_ = nullptr;
};

} // namespace faultkit
