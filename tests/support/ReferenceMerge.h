// The merge by its definition: each replicated name compared with every
// live name in turn, the letters A to Z folded and nothing else. Tests and
// the benchmark hold the driver's list file against it.
#pragma once

#include "TestPlatform.h"

#include <string>
#include <vector>

namespace reference {

struct Entry {
    std::string detail;
    std::string name;
    bool operator==(const Entry &o) const { return detail == o.detail && name == o.name; }
};

inline char FoldLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline bool SameName(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldLetter(a[i]) != FoldLetter(b[i]))
            return false;
    return true;
}

// A line as text mode leaves it on disk: every LF, also one inside a
// text, as the platform's text line end.
inline void AppendLine(std::string *out, const Entry &e) {
    const std::string line = e.detail + "\t" + e.name + "\n";
    for (char c : line)
        if (c == '\n')
            *out += TAVREK_TEXT_EOL;
        else
            *out += c;
}

// The list file's bytes as text mode leaves them on disk.
inline std::string MergedListBytes(const std::vector<Entry> &live,
                                   const std::vector<Entry> &replica) {
    std::string out;
    for (const Entry &e : live)
        AppendLine(&out, e);
    for (const Entry &r : replica) {
        bool isLive = false;
        for (const Entry &l : live)
            if (SameName(r.name, l.name)) {
                isLive = true;
                break;
            }
        if (!isLive)
            AppendLine(&out, r);
    }
    return out;
}

} // namespace reference
