// The list rules of the family's list texts, written out again from their
// description (family/stub/README.md), so the fuzz targets hold the
// stand-ins' parse and the merge against an independent reading.
#pragma once

#include "MergeContract.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzzlists {

// A field as a C string sees it: up to its first NUL.
inline std::string AsCString(const std::string &field) {
    return field.substr(0, field.find('\0'));
}

// Lines end at LF, CR or the end; empty lines hold no entry; the name is
// the text after the last tab, the detail the text before it.
inline std::vector<contract::Entry> Parse(const std::string &text) {
    std::vector<contract::Entry> entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            entries.push_back(contract::EntryOfLine(text.substr(at, end - at)));
        at = end + 1;
    }
    return entries;
}

// What the family hands over: every field cut at its first NUL.
inline std::vector<contract::Entry> AsHandedOver(std::vector<contract::Entry> entries) {
    for (contract::Entry &e : entries) {
        e.detail = AsCString(e.detail);
        e.name = AsCString(e.name);
    }
    return entries;
}

} // namespace fuzzlists
