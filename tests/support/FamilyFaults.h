// The family's calls of the driver replaced through its imports
// (ImportPatch.h), the one way the tests make a family call fail: each is
// replaced once by a wrapper that passes it on, notes it in the ledger
// (Ledger.h) and fails it as armed, making the request outcomes of
// FamilyCalls.h whose row names a replaced call.
//
// The stand-ins' QELSTUB_* variables give the service's state: its active
// computers, its replica folder, whether it can be reached, the count of
// its reply. A replaced call that does not reach the stand-in notes
// itself in the stand-ins' journal, in the stand-in's own form, so that
// the journal still lists every call of the driver in order.
#pragma once

#include "Countdown.h"
#include "FamilyCalls.h"

#include <windows.h>

#include <memory>

class ImportPatches;

namespace faultkit {

// The family's calls of the driver replaced for the object's life, all
// passed on and noted in the ledger until a fault is armed. One at a
// time; replacements made later must end first. The wrappers may be
// called from many threads while nothing is armed.
class FamilyFaults {
public:
    FamilyFaults();
    ~FamilyFaults();
    FamilyFaults(const FamilyFaults &) = delete;
    FamilyFaults &operator=(const FamilyFaults &) = delete;

    bool applied() const;

    // The replaced call that makes `armed` fails from the countdown's call
    // on: AllocGivesNull, QelAlloc gives no block (as when no memory is
    // left); ParserGivesNull, QelCreateComputerList gives no list without
    // reading the stream; ParserGivesPartialList, it gives the first half
    // of the list the stand-in parsed, a list the driver must release all
    // the same and not read. None arms nothing.
    void Arm(familycalls::Armed armed, Countdown when = Always());
    // The replaced call of an outcome's row; an outcome of the service's
    // state arms nothing.
    void Arm(familycalls::Live live, Countdown when = Always()) { Arm(Row(live).armed, when); }
    void Arm(familycalls::Replica replica, Countdown when = Always()) {
        Arm(Row(replica).armed, when);
    }
    // QelAlloc, QelFreeAndClear, QelGetErrorString, QelCleanup and
    // QelDeleteComputerList leave `value` as the last-error value (0: they
    // leave what the stand-in left).
    void ChangeLastError(DWORD value);
    // Nothing fails any more, and no last-error value is left.
    void Disarm();

private:
    std::unique_ptr<ImportPatches> patches_;
};

} // namespace faultkit
