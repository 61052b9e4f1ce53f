// The lists both benchmarks measure on, made the same way in both: the
// typical live reply, the largest one a reply can hold, and the
// replicated list beside it. Sizes are those of the family's records at
// this program's width (include/QelRecords.h), as the stand-in lays out
// its reply.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../tests/support/MergeContract.h"
#include "QelRecords.h"

namespace benchdata {

// The tests' entry of a list (MergeContract.h).
typedef std::vector<contract::Entry> Entries;

inline std::string Fixed(const char *prefix, unsigned n, size_t width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s%0*u", prefix, static_cast<int>(width - strlen(prefix)), n);
    return buf;
}

// The name with A to Z folded, as the merge compares names
// (contract::SameName).
inline std::string Folded(const std::string &name) {
    std::string s(name);
    for (char &c : s)
        c = contract::FoldLetter(c);
    return s;
}

// What an entry takes in a reply: its pointer in the table, its record
// and its two texts with their NULs, after the list's header.
inline size_t ReplyBytes(const contract::Entry &e) {
    return sizeof(ComputerItem *) + sizeof(ComputerItem) + e.detail.size() + 1 + e.name.size() + 1;
}

// The i-th typical live entry: a 12-character name, a 16-character detail
// (17 from the 1000th on).
inline contract::Entry Typical(unsigned i) {
    return {Fixed("seen 2026-12-", i, 16), Fixed("HOST-", i, 12)};
}

inline Entries TypicalLive(int count) {
    Entries live;
    for (int i = 0; i < count; ++i)
        live.push_back(Typical(static_cast<unsigned>(i)));
    return live;
}

// As many typical entries as a reply of replySize bytes holds.
inline Entries TypicalLiveFilling(size_t replySize) {
    Entries live;
    size_t used = sizeof(ComputerList);
    for (unsigned i = 0;; ++i) {
        const contract::Entry e = Typical(i);
        if (used + ReplyBytes(e) > replySize)
            return live;
        used += ReplyBytes(e);
        live.push_back(e);
    }
}

// The n-th of the shortest distinct names, those of one character first,
// over the characters of computer names that no two fold together.
inline std::string ShortName(unsigned n) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const unsigned base = sizeof kChars - 1;
    unsigned length = 1;
    for (unsigned span = base; n >= span; span *= base) {
        n -= span;
        ++length;
    }
    std::string name(length, '0');
    for (unsigned i = length; i-- > 0; n /= base)
        name[i] = kChars[n % base];
    return name;
}

// The largest live list a reply of replySize bytes can hold: as many
// distinct names as fit, the shortest first, with no details; the reply's
// bytes in *used.
inline Entries LargestLive(size_t replySize, size_t *used) {
    Entries live;
    *used = sizeof(ComputerList);
    for (unsigned n = 0;; ++n) {
        const contract::Entry e = {"", ShortName(n)};
        if (*used + ReplyBytes(e) > replySize)
            return live;
        *used += ReplyBytes(e);
        live.push_back(e);
    }
}

// count replicated entries: the even ones name live computers, their
// letters in lower case; the odd ones are gone.
inline Entries Replica(int count, const Entries &live) {
    Entries replica;
    for (int i = 0; i < count; ++i) {
        const unsigned n = static_cast<unsigned>(i);
        const std::string name =
            i % 2 == 0 ? Folded(live[n / 2 % live.size()].name) : Fixed("GONE-", n, 12);
        replica.push_back({Fixed("seen 2025-06-", n, 16), name});
    }
    return replica;
}

} // namespace benchdata
