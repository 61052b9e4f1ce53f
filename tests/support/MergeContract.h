// The merge by its definition, with the line end as a parameter: every
// live entry, then each replicated entry whose name matches no live name,
// compared with every live name in turn, the letters A to Z folded and
// nothing else; each line "detail<TAB>name" and the line end, and every
// LF inside a text written as the line end too. Needs nothing of the
// system: the native tests and the fuzzer use it as it is, the Windows
// suites through harness::MergedListBytes with the line end of text mode.
// Its Entry and SameName are the only ones: qelhost's cases and the
// benchmarks' lists (bench/BenchData.h) take them from here.
#pragma once

#include <string>
#include <vector>

namespace contract {

// One entry of a list: what a list file's line means.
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

inline void AppendLine(std::string *out, const Entry &e, const std::string &lineEnd) {
    const std::string line = e.detail + "\t" + e.name + "\n";
    for (char c : line)
        if (c == '\n')
            *out += lineEnd;
        else
            *out += c;
}

inline std::string MergedBytes(const std::vector<Entry> &live, const std::vector<Entry> &replica,
                               const std::string &lineEnd) {
    std::string out;
    for (const Entry &e : live)
        AppendLine(&out, e, lineEnd);
    for (const Entry &r : replica) {
        bool isLive = false;
        for (const Entry &l : live)
            if (SameName(r.name, l.name)) {
                isLive = true;
                break;
            }
        if (!isLive)
            AppendLine(&out, r, lineEnd);
    }
    return out;
}

// An entry of a list file's line: the name after the line's last tab, the
// detail before it; a line without a tab is a name alone.
inline Entry EntryOfLine(const std::string &line) {
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos)
        return {"", line};
    return {line.substr(0, tab), line.substr(tab + 1)};
}

inline std::vector<Entry> EntriesOfLines(const std::vector<std::string> &lines) {
    std::vector<Entry> entries;
    for (const std::string &line : lines)
        entries.push_back(EntryOfLine(line));
    return entries;
}

} // namespace contract
