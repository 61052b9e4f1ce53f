// What a request is measured against: the list file it must give (the
// merge with a set of the folded live names), the same request with the
// merge by its definition (each replicated name against every live one),
// and the physical floor (one plain system write of the list's bytes).
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "BenchData.h"
#include "BenchFamily.h"
#include "BenchRun.h"

namespace references {

constexpr size_t kRawPiece = 256 * 1024;

inline void AppendLine(std::string *out, const ComputerItem *item) {
    *out += item->detail;
    *out += '\t';
    *out += item->name;
    *out += "\r\n";
}

// The list file's bytes (the bench's data has no line feeds inside texts).
inline std::string ExpectedList(const benchfamily::Family &f) {
    ComputerList *live = benchfamily::LiveReply(f);
    ComputerList *replica = benchfamily::ParsedReplica(f);
    std::string out;
    std::unordered_set<std::string> liveNames;
    for (int i = 0; live && i < live->count; ++i) {
        AppendLine(&out, live->items[i]);
        liveNames.insert(benchdata::Folded(live->items[i]->name));
    }
    for (int i = 0; i < replica->count; ++i)
        if (!liveNames.count(benchdata::Folded(replica->items[i]->name)))
            AppendLine(&out, replica->items[i]);
    f.deleteList(&replica);
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
    return out;
}

// The request as the driver makes it, but with the merge by its
// definition, into the file out.
inline void PairwiseRequest(const benchfamily::Family &f, const std::string &out) {
    ComputerList *live = benchfamily::LiveReply(f);
    if (!live)
        benchrun::Fail("live query failed");
    ComputerList *replica = benchfamily::ParsedReplica(f);
    FILE *o = fopen(out.c_str(), "w");
    for (int i = 0; i < live->count; ++i)
        fprintf(o, "%s\t%s\n", live->items[i]->detail, live->items[i]->name);
    for (int i = 0; i < replica->count; ++i) {
        bool isLive = false;
        for (int j = 0; j < live->count && !isLive; ++j)
            isLive = _stricmp(replica->items[i]->name, live->items[j]->name) == 0;
        if (!isLive)
            fprintf(o, "%s\t%s\n", replica->items[i]->detail, replica->items[i]->name);
    }
    fclose(o);
    f.deleteList(&replica);
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
}

// The physical floor: the bytes written into a fresh file in large
// pieces by the system's own call. Returns the seconds of the create, the
// writes and the close; the file is deleted after them.
inline double RawWrite(const std::string &bytes) {
    const std::string path = benchrun::Path("raw.txt");
    const double start = benchrun::Now();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        benchrun::Fail("cannot create the raw file");
    for (size_t at = 0; at < bytes.size(); at += kRawPiece) {
        const DWORD piece = static_cast<DWORD>(std::min(kRawPiece, bytes.size() - at));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + at, piece, &written, nullptr) || written != piece)
            benchrun::Fail("raw write failed");
    }
    CloseHandle(file);
    const double spent = benchrun::Now() - start;
    DeleteFileA(path.c_str());
    return spent;
}

} // namespace references
