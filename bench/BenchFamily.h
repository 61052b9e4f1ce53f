// The family's libraries as the benchmark calls them itself, beside the
// driver: the live reply of the stand-in's service, how many entries it
// holds, and the parse of the replicated file. The lists are files of the
// run's folder (QELSTUB_ACTIVE_FILE, QELSTUB_REPLICA_ROOT).
#pragma once

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchRun.h"
#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"

namespace benchfamily {

typedef int (*StartupFn)(void);
typedef int (*ControlFn)(ControlRequest *);
typedef void (*CleanupFn)(void);
typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);
typedef int (*ReplicaFolderFn)(char *, uint32_t, const char *);
typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);

// The driver's reply buffer.
constexpr int kReplySize = 256 * 1024;

struct Family {
    StartupFn startup;
    ControlFn control;
    CleanupFn cleanup;
    AllocFn alloc;
    FreeFn freeAndClear;
    CreateListFn createList;
    DeleteListFn deleteList;
};

template <typename Fn> Fn Proc(const char *dll, const char *name) {
    FARPROC p = GetProcAddress(GetModuleHandleA(dll), name);
    if (!p)
        benchrun::Fail(name);
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(p));
}

// The family as loaded with the drivers.
inline Family Bind() {
    Family f;
    f.startup = Proc<StartupFn>("QelClient.dll", "QelStartup");
    f.control = Proc<ControlFn>("QelClient.dll", "QelControl");
    f.cleanup = Proc<CleanupFn>("QelClient.dll", "QelCleanup");
    f.alloc = Proc<AllocFn>("QelCommon.dll", "QelAlloc");
    f.freeAndClear = Proc<FreeFn>("QelCommon.dll", "QelFreeAndClear");
    f.createList = Proc<CreateListFn>("QelComputerItem.dll", "QelCreateComputerList");
    f.deleteList = Proc<DeleteListFn>("QelComputerItem.dll", "QelDeleteComputerList");
    return f;
}

inline std::vector<std::string> Lines(const benchdata::Entries &entries) {
    std::vector<std::string> lines;
    for (const contract::Entry &e : entries)
        lines.push_back(e.detail + "\t" + e.name);
    return lines;
}

inline void WriteLive(const benchdata::Entries &live) {
    benchrun::WriteLines(benchrun::Path("active.txt"), Lines(live));
}

inline std::string ReplicaFile() {
    return benchrun::Path("replica\\COMPUTERLIST\\ComputerList.txt");
}

inline void WriteReplica(const benchdata::Entries &replica) {
    benchrun::WriteLines(ReplicaFile(), Lines(replica));
}

// The reply to the driver's request, or null when the service refused it.
inline ComputerList *LiveReply(const Family &f) {
    ComputerList *live = static_cast<ComputerList *>(f.alloc(kReplySize));
    if (!live)
        benchrun::Fail("no reply block");
    live->dwHeader1 = 1;
    live->dwHeader2 = 0;
    ControlRequest r = {};
    r.cbSize = sizeof r;
    r.dwArg1 = 1;
    r.dwArg7 = 5;
    r.ResType = "ACTIVECOMPUTERLIST";
    r.pBuffer = live;
    r.cbBuffer = kReplySize;
    f.startup();
    const int ok = f.control(&r);
    f.cleanup();
    if (!ok)
        f.freeAndClear(reinterpret_cast<void **>(&live), 0);
    return live;
}

// The largest count of typical entries whose reply fits the driver's
// buffer, as the stand-in answers.
inline int FillingLiveCount(const Family &f) {
    int low = 1, high = 20000;
    while (low < high) {
        int mid = (low + high + 1) / 2;
        WriteLive(benchdata::TypicalLive(mid));
        ComputerList *reply = LiveReply(f);
        if (reply)
            low = mid;
        else
            high = mid - 1;
        f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    }
    return low;
}

// Whether the stand-in replies with exactly this list, and refuses it with
// one more name.
inline bool ReplyHoldsJust(const Family &f, benchdata::Entries live) {
    WriteLive(live);
    ComputerList *reply = LiveReply(f);
    const bool holds = reply && reply->count == static_cast<int32_t>(live.size());
    f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    live.push_back({"", benchdata::ShortName(static_cast<unsigned>(live.size()))});
    WriteLive(live);
    reply = LiveReply(f);
    const bool refusesMore = !reply;
    f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    return holds && refusesMore;
}

inline ComputerList *ParsedReplica(const Family &f) {
    FILE *in = fopen(ReplicaFile().c_str(), "r");
    ComputerList *replica = nullptr;
    if (!in || !f.createList(in, &replica))
        benchrun::Fail("replicated list not read");
    fclose(in);
    return replica;
}

// The family's share of a request, which the driver only calls: the
// parse of the replicated file, and the reply's fill by the service.
inline void Parse(const Family &f) {
    ComputerList *replica = ParsedReplica(f);
    f.deleteList(&replica);
}
inline void ReplyFill(const Family &f) {
    ComputerList *live = LiveReply(f);
    if (!live)
        benchrun::Fail("live query failed");
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
}

} // namespace benchfamily
