// The one leak ledger of the tests: what the driver is handed (blocks of
// memory, lists) and gives back, by address. Giving back anything not held
// (a second time, or never handed out) is a problem, and so is handing out
// an address still held; whatever is still held when Problems() is asked
// was never given back. Safe from many threads.
#pragma once

#include <stdio.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class Ledger {
public:
    // `what` names the things in a problem: "block", "list".
    explicit Ledger(const char *what) : what_(what) {}
    Ledger(const Ledger &other) { *this = other; }
    Ledger &operator=(const Ledger &other) {
        if (this == &other)
            return *this;
        std::lock_guard<std::mutex> theirs(other.lock_);
        std::lock_guard<std::mutex> mine(lock_);
        what_ = other.what_;
        held_ = other.held_;
        given_ = other.given_;
        problems_ = other.problems_;
        taken_ = other.taken_;
        return *this;
    }

    // `p` handed out (null is nothing); `note` tells more of it in a
    // problem, e.g. "of 24 bytes".
    void Take(const void *p, const std::string &note = "") {
        if (!p)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        ++taken_;
        if (held_.count(p))
            problems_.push_back(what_ + " " + Hex(p) + " handed out while still held");
        held_[p] = note;
        given_.erase(p);
    }
    // `p` given back (null is nothing): true if it was held; otherwise
    // false, and the problem noted.
    bool Release(const void *p) {
        if (!p)
            return true;
        std::lock_guard<std::mutex> hold(lock_);
        if (held_.erase(p)) {
            given_.insert(p);
            return true;
        }
        problems_.push_back(what_ + " " + Hex(p) + " given back but not held (" +
                            (given_.count(p) ? "given back already" : "never handed out") + ")");
        return false;
    }

    int taken() const {
        std::lock_guard<std::mutex> hold(lock_);
        return taken_;
    }
    // The addresses still held.
    std::vector<const void *> Held() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<const void *> held;
        for (const auto &entry : held_)
            held.push_back(entry.first);
        return held;
    }
    // "" when everything handed out was given back exactly once and
    // nothing else was; otherwise what went wrong.
    std::string Problems() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::string text;
        for (const std::string &p : problems_)
            text += (text.empty() ? "" : "; ") + p;
        for (const auto &entry : held_)
            text += (text.empty() ? "" : "; ") + what_ + " " + Hex(entry.first) +
                    (entry.second.empty() ? "" : " " + entry.second) + " never given back";
        return text;
    }
    // Starts afresh.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        held_.clear();
        given_.clear();
        problems_.clear();
        taken_ = 0;
    }

private:
    static std::string Hex(const void *p) {
        char text[24];
        snprintf(text, sizeof text, "%p", p);
        return text;
    }

    mutable std::mutex lock_;
    std::string what_;
    std::map<const void *, std::string> held_; // handed out, not given back: its note
    std::set<const void *> given_;             // given back, until handed out again
    std::vector<std::string> problems_;
    int taken_ = 0;
};
