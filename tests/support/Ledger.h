// The one ledger of what the driver is handed and gives back, by address:
// the family's blocks and lists (FamilyFaults.h), the blocks of its own
// malloc (DriverHeap.h).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace faultkit {

// What the driver is handed (a block, a list) and gives back, by address,
// each with its kind. Giving back anything not held (a second time, never
// handed out, or as another kind) is a problem, and so is handing out an
// address still held; whatever is still held when Problems() is asked was
// never given back. Safe from many threads.
class Ledger {
public:
    // `p` handed out (null is nothing); `note` tells more of it in a
    // problem, e.g. "of 24 bytes".
    void Take(const void *p, const char *kind, const std::string &note = "");
    // `p` given back as a `kind` (null is nothing): true if it was held as
    // one; otherwise false, and the problem noted.
    bool Release(const void *p, const char *kind);

    // How many of `kind` were handed out since the last Clear().
    int taken(const char *kind) const;
    // "" when everything handed out was given back exactly once and
    // nothing else was; otherwise what went wrong.
    std::string Problems() const;
    // Starts afresh.
    void Clear();

private:
    struct Held {
        std::string kind, note;
    };

    mutable std::mutex lock_;
    std::map<const void *, Held> held_; // handed out, not given back
    std::set<const void *> given_;      // given back, until handed out again
    std::vector<std::string> problems_;
    std::map<std::string, int> taken_;
};
Ledger &TheLedger();

// The kinds in the ledger.
constexpr const char *kFamilyBlock = "block";
constexpr const char *kFamilyList = "list";
constexpr const char *kMallocBlock = "block from malloc";

} // namespace faultkit
