#include "Ledger.h"

#include <stdio.h>

namespace faultkit {

namespace {

std::string Hex(const void *p) {
    char text[24];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

void Ledger::Take(const void *p, const char *kind, const std::string &note) {
    if (!p)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    ++taken_[kind];
    if (held_.count(p))
        problems_.push_back(std::string(kind) + " " + Hex(p) + " handed out while still held");
    held_[p] = {kind, note};
    given_.erase(p);
}

bool Ledger::Release(const void *p, const char *kind) {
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

int Ledger::taken(const char *kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = taken_.find(kind);
    return it == taken_.end() ? 0 : it->second;
}

std::string Ledger::Problems() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const std::string &p : problems_)
        text += (text.empty() ? "" : "; ") + p;
    for (const auto &entry : held_)
        text += (text.empty() ? "" : "; ") + entry.second.kind + " " + Hex(entry.first) +
                (entry.second.note.empty() ? "" : " " + entry.second.note) + " never given back";
    return text;
}

void Ledger::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    held_.clear();
    given_.clear();
    problems_.clear();
    taken_.clear();
}

Ledger &TheLedger() {
    static Ledger ledger;
    return ledger;
}

} // namespace faultkit
