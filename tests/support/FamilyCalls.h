// The outcomes of one get-original request's two sources, one row each:
// its name, the family's calls its side makes (by name as the stand-ins'
// journal lists them), what it leaves in the list file and the log, and
// how a test makes it (the service's state, or a replaced call of
// FamilyFaults.h). Written once here for every test that reads the
// journal or takes each outcome in turn.
//
// A new outcome is its value in the enum and its case in Row(): kEveryLive
// and kEveryReplica take it in, the tables that take each outcome in turn
// run it, and a switch that does not say what it does fails to build
// (-Werror=switch; CONTRIBUTING.md lists every file).
//
// What the family's interface asks of any caller:
// - QelStartup right before each QelControl, and QelCleanup right after
//   it, whatever its result, before the reply block is released;
// - a block of QelAlloc released with QelFreeAndClear, a list of
//   QelCreateComputerList with QelDeleteComputerList, each once.
// The driver's own order, which the tests hold it to:
// - the live list first (QelAlloc to QelCleanup), then the replicated one
//   (QelGetReplicaFolder, QelCreateComputerList); no control request
//   without a block, no parse without a folder and a file to open;
// - after a failed control request its text and one log entry
//   (QelGetErrorString, QelLog) before QelCleanup, and the block released
//   at once (QelFreeAndClear);
// - at the end both released, the replicated list first, whatever their
//   pointers hold (QelDeleteComputerList, QelFreeAndClear).
#pragma once

#include "Harness.h"
#include "QelStub.h"
#include "StubControl.h"
#include "TestFiles.h"

#include <windows.h>

#include <stddef.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace familycalls {

// The outcomes of a request's two sources, numbered from 0 as written.
enum class Live { Answers, NoBlock, Unreachable, TooLarge };
// Parsed: the parser gave the list; NoFile: the folder has no file to
// open.
enum class Replica { Parsed, ParserGivesNull, ParserGivesPartialList, NoFolder, NoFile };

// The replaced call of the family that makes an outcome (FamilyFaults.h),
// or None: the service's state alone makes it.
enum class Armed { None, AllocGivesNull, ParserGivesNull, ParserGivesPartialList };

// The service's state of an outcome, set on a scratch whose active list
// and replicated list are written and configured (Scratch::SetActive,
// SetReplica).
inline void AsWritten(const harness::Scratch &) {}
inline void ServiceUnreachable(const harness::Scratch &) {
    stubcontrol::Set("QELSTUB_UNREACHABLE", "1");
}
// An active list whose reply does not fit the driver's block of 256 KiB
// at either width, written once per scratch.
inline void ActiveListTooLarge(const harness::Scratch &s) {
    const std::string file = s.Path("too-large-active.txt");
    if (!testfiles::FileExists(file)) {
        std::string big;
        for (int i = 0; i < 10000; ++i)
            big += "big-detail-" + std::to_string(i) + "\tBIG-" + std::to_string(i) + "\n";
        testfiles::WriteBytes(file, big);
    }
    stubcontrol::Set("QELSTUB_ACTIVE_FILE", file);
}
inline void NoReplicaFolder(const harness::Scratch &) {
    stubcontrol::Unset("QELSTUB_REPLICA_ROOT");
    stubcontrol::Set("QELSTUB_NO_REPLICA", "1");
}
inline void ReplicaFolderWithoutFile(const harness::Scratch &s) {
    const std::string root = s.Path("replica-without-file");
    testfiles::MakeFolders(root + "\\COMPUTERLIST");
    stubcontrol::Set("QELSTUB_REPLICA_ROOT", root);
}

// The calls a side makes, up to a null.
constexpr const char *kNoCall[] = {nullptr};
constexpr const char *kControlAnswered[] = {"QelStartup", "QelControl", "QelCleanup", nullptr};
constexpr const char *kControlFailed[] = {"QelStartup", "QelControl", "QelGetErrorString",
                                          "QelLog",     "QelCleanup", "QelFreeAndClear",
                                          nullptr};
constexpr const char *kParse[] = {"QelCreateComputerList", nullptr};

struct LiveRow {
    const char *name;         // null: no outcome of this number
    const char *const *calls; // after QelAlloc, before QelGetReplicaFolder
    bool listed;              // the live entries reach the list file
    int blocks;               // the blocks QelAlloc hands out
    DWORD controlError;       // the failed control request's value, logged once; 0: none failed
    Armed armed;
    void (*state)(const harness::Scratch &);
};

struct ReplicaRow {
    const char *name;         // null: no outcome of this number
    const char *const *calls; // after QelGetReplicaFolder
    bool listed;              // the replicated entries reach the list file
    bool standInParses;       // the stand-in's parser reads the whole file and hands out a list
    Armed armed;
    void (*state)(const harness::Scratch &);
};

// clang-format off
constexpr LiveRow Row(Live v) {
    switch (v) {
    // {name, calls, listed, blocks, controlError, armed, state}
    case Live::Answers:     return {"live answers",        kControlAnswered, true,  1, 0,                         Armed::None,           &AsWritten};
    case Live::NoBlock:     return {"no reply block",      kNoCall,          false, 0, 0,                         Armed::AllocGivesNull, &AsWritten};
    case Live::Unreachable: return {"service unreachable", kControlFailed,   false, 1, QELSTUB_ERROR_UNREACHABLE, Armed::None,           &ServiceUnreachable};
    case Live::TooLarge:    return {"reply too large",     kControlFailed,   false, 1, ERROR_INSUFFICIENT_BUFFER, Armed::None,           &ActiveListTooLarge};
    }
    return {};
}

constexpr ReplicaRow Row(Replica v) {
    switch (v) {
    // {name, calls, listed, standInParses, armed, state}
    case Replica::Parsed:                 return {"replica parsed",              kParse,  true,  true,  Armed::None,                   &AsWritten};
    case Replica::ParserGivesNull:        return {"parser gives null",           kParse,  false, false, Armed::ParserGivesNull,        &AsWritten};
    case Replica::ParserGivesPartialList: return {"parser gives a partial list", kParse,  false, true,  Armed::ParserGivesPartialList, &AsWritten};
    case Replica::NoFolder:               return {"no replica folder",           kNoCall, false, false, Armed::None,                   &NoReplicaFolder};
    case Replica::NoFile:                 return {"no replicated file",          kNoCall, false, false, Armed::None,                   &ReplicaFolderWithoutFile};
    }
    return {};
}
// clang-format on

// Every outcome, for the tables that take each in turn: the numbers that
// have a row.
template <typename Outcome> constexpr size_t CountOf() {
    size_t n = 0;
    while (Row(static_cast<Outcome>(n)).name)
        ++n;
    return n;
}
template <typename Outcome, size_t... n>
constexpr std::array<Outcome, sizeof...(n)> Every(std::index_sequence<n...>) {
    return {static_cast<Outcome>(n)...};
}
constexpr auto kEveryLive = Every<Live>(std::make_index_sequence<CountOf<Live>()>());
constexpr auto kEveryReplica = Every<Replica>(std::make_index_sequence<CountOf<Replica>()>());
// Every row says its calls and how a test makes it.
template <typename Outcomes> constexpr bool EachMade(const Outcomes &every) {
    for (auto v : every)
        if (!Row(v).calls || !Row(v).state)
            return false;
    return true;
}
static_assert(kEveryLive.size() > 0 && kEveryReplica.size() > 0, "an outcome without a row");
static_assert(EachMade(kEveryLive) && EachMade(kEveryReplica), "a row without its calls or state");

inline const char *Name(Live v) {
    return Row(v).name;
}
inline const char *Name(Replica v) {
    return Row(v).name;
}

// A control request that failed, with its value logged.
inline bool ControlFails(Live live) {
    return Row(live).controlError != 0;
}
// The parser was called, whatever it gave.
inline bool Parsed(Replica replica) {
    return Row(replica).calls[0] != nullptr;
}
// The reply block is still held when the request releases both lists:
// QelAlloc gave one and the live side did not release it at once.
inline bool BlockHeldToTheEnd(Live live) {
    const LiveRow row = Row(live);
    if (row.blocks == 0)
        return false;
    for (const char *const *call = row.calls; *call; ++call)
        if (std::string(*call) == "QelFreeAndClear")
            return false;
    return true;
}

// The service's state of both outcomes, on a scratch whose two lists are
// written and configured.
inline void SetState(const harness::Scratch &s, Live live, Replica replica) {
    Row(live).state(s);
    Row(replica).state(s);
}

inline std::vector<std::string> Request(Live live, Replica replica) {
    std::vector<std::string> calls = {"QelAlloc"};
    for (const char *const *call = Row(live).calls; *call; ++call)
        calls.push_back(*call);
    calls.push_back("QelGetReplicaFolder");
    for (const char *const *call = Row(replica).calls; *call; ++call)
        calls.push_back(*call);
    calls.insert(calls.end(), {"QelDeleteComputerList", "QelFreeAndClear"});
    return calls;
}

// A request whose temporary file cannot be made: its log entry, and no
// call for either list.
inline std::vector<std::string> TemporaryFileFailed() {
    return {"QelLog"};
}

// The calls as one text, "QelAlloc,QelStartup,...".
inline std::string Text(const std::vector<std::string> &calls) {
    std::string text;
    for (const std::string &call : calls)
        text += (text.empty() ? "" : ",") + call;
    return text;
}
inline std::string Text(Live live, Replica replica) {
    return Text(Request(live, replica));
}

} // namespace familycalls
