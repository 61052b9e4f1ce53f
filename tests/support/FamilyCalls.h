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

enum class Live { Answers, NoBlock, ControlFails };
// Parsed: the parser was called, whatever it gave; NoFile: the folder has
// no file to open.
enum class Replica { Parsed, NoFolder, NoFile };

inline std::vector<std::string> Request(Live live, Replica replica) {
    std::vector<std::string> calls = {"QelAlloc"};
    if (live == Live::Answers)
        calls.insert(calls.end(), {"QelStartup", "QelControl", "QelCleanup"});
    if (live == Live::ControlFails)
        calls.insert(calls.end(), {"QelStartup", "QelControl", "QelGetErrorString", "QelLog",
                                   "QelCleanup", "QelFreeAndClear"});
    calls.push_back("QelGetReplicaFolder");
    if (replica == Replica::Parsed)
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
