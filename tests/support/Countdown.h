// Which call of a run fails, and the one loop that fails each call of a
// request in turn: the fault kit's part that every replaced call shares
// (FamilyFaults.h, DriverHeap.h, the runtime's calls of NthFailureTest).
#pragma once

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

} // namespace faultkit
