// The family's calls that one get-original request makes, by name as the
// stand-ins' journal lists them, for each outcome of the two sources:
// written once here for every test that reads the journal.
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

#include <string>
#include <vector>

namespace familycalls {

// The outcomes of a request's two sources: the one set of their names.
// The service's state gives some (StubControl.h), a replaced call of the
// family the others (FaultKit.h).
enum class Live { Answers, NoBlock, Unreachable, TooLarge };
// Parsed: the parser gave the list; NoFile: the folder has no file to
// open.
enum class Replica { Parsed, ParserGivesNull, ParserGivesPartialList, NoFolder, NoFile };

// Every outcome, for the tables that take each in turn.
constexpr Live kEveryLive[] = {Live::Answers, Live::NoBlock, Live::Unreachable, Live::TooLarge};
constexpr Replica kEveryReplica[] = {Replica::Parsed, Replica::ParserGivesNull,
                                     Replica::ParserGivesPartialList, Replica::NoFolder,
                                     Replica::NoFile};

inline const char *Name(Live v) {
    static const char *const names[] = {"live answers", "no reply block", "service unreachable",
                                        "reply too large"};
    return names[static_cast<int>(v)];
}
inline const char *Name(Replica v) {
    static const char *const names[] = {"replica parsed", "parser gives null",
                                        "parser gives a partial list", "no replica folder",
                                        "no replicated file"};
    return names[static_cast<int>(v)];
}

// A control request that failed: the service unreachable, or its reply
// too large for the block.
inline bool ControlFails(Live live) {
    return live == Live::Unreachable || live == Live::TooLarge;
}
// The parser was called, whatever it gave.
inline bool Parsed(Replica replica) {
    return replica != Replica::NoFolder && replica != Replica::NoFile;
}

inline std::vector<std::string> Request(Live live, Replica replica) {
    std::vector<std::string> calls = {"QelAlloc"};
    if (live == Live::Answers)
        calls.insert(calls.end(), {"QelStartup", "QelControl", "QelCleanup"});
    if (ControlFails(live))
        calls.insert(calls.end(), {"QelStartup", "QelControl", "QelGetErrorString", "QelLog",
                                   "QelCleanup", "QelFreeAndClear"});
    calls.push_back("QelGetReplicaFolder");
    if (Parsed(replica))
        calls.push_back("QelCreateComputerList");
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
