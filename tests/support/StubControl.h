// Configuring and watching the service family's stand-ins from a test
// program: their QELSTUB_* variables, their journal and their counters.
// The stand-ins read the variables at every call, so one process can run
// many configurations. With none of them set the stand-ins are
// unconfigured and refuse to act as a service (family/stub/README.md).
#pragma once

#include "TestFiles.h"

#include <stdint.h>

#include <regex>
#include <string>
#include <vector>

// sizeof(ControlRequest) as the journal prints it: fifteen 32-bit words
// with 32-bit pointers; with 64-bit ones the two pointers widen and align.
#if UINTPTR_MAX == 0xFFFFFFFFu
#define TAVREK_REQUEST_SIZE "60"
#else
#define TAVREK_REQUEST_SIZE "72"
#endif

namespace stubcontrol {

// Every variable the stand-ins read (family/stub/README.md).
inline constexpr const char *kVariables[] = {
    "QELSTUB_ACTIVE_FILE",  "QELSTUB_UNREACHABLE",       "QELSTUB_REPLY_COUNT",
    "QELSTUB_REPLICA_ROOT", "QELSTUB_REPLICA_FOLDER",    "QELSTUB_NO_REPLICA",
    "QELSTUB_ALLOC_FAIL",   "QELSTUB_PARSE_FAIL",        "QELSTUB_LOG",
    "QELSTUB_JOURNAL",      "QELSTUB_CHANGE_LAST_ERROR", "QELSTUB_CRASH",
    "QELSTUB_REPLY_ITEMS",
};

inline void Set(const char *name, const std::string &value) {
    SetEnvironmentVariableA(name, value.c_str());
}
inline void Unset(const char *name) {
    SetEnvironmentVariableA(name, nullptr);
}
inline void ClearAll() {
    for (const char *name : kVariables)
        Unset(name);
}

// The file's lines without their CR LF; none if the file is missing.
inline std::vector<std::string> FileLines(const std::string &path) {
    return testfiles::LinesWithoutCR(testfiles::ReadBytes(path));
}

// The function a journal line names.
inline std::string Call(const std::string &line) {
    return line.substr(0, line.find(' '));
}

// The journal's lines of the function `call`.
inline std::vector<std::string> LinesOf(const std::vector<std::string> &journal, const char *call) {
    std::vector<std::string> lines;
    const std::string prefix = std::string(call) + " ";
    for (const std::string &line : journal)
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

// "Function key=value ..." -> value, or "<missing>".
inline std::string Field(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "<missing>";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// An address as "0x" and all its hex digits, upper case: 8 with 32-bit
// pointers, 16 with 64-bit ones.
inline std::string AddressText(const void *p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    std::string digits(2 * sizeof v, '0');
    for (size_t i = digits.size(); i-- > 0; v >>= 4)
        digits[i] = "0123456789ABCDEF"[v & 15];
    return "0x" + digits;
}

// One line of the stand-ins' log, whole:
// "YYYY-MM-DD hh:mm:ss.mmm FILE(LINE) error N (SYSTEM TEXT): MESSAGE".
struct LogEntry {
    std::string file; // the source-file field exactly as logged
    int line = 0;
    unsigned long error = 0;
    std::string message;
    std::string kind; // the message up to its first '(': QelControl, GetTempFileName
};
// False if the line is not of that form.
inline bool ParseLog(const std::string &entry, LogEntry *parsed) {
    static const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([^ ]*)\((-?\d+)\) error (\d+) \([^)]*\): (.*))");
    std::smatch m;
    if (!std::regex_match(entry, m, form))
        return false;
    parsed->file = m[1];
    parsed->line = std::stoi(m[2]);
    parsed->error = std::stoul(m[3]);
    parsed->message = m[4];
    parsed->kind = parsed->message.substr(0, parsed->message.find('('));
    return true;
}

// A stand-in-only counter of a loaded stand-in; -1 if it is not loaded or
// has no such export (a real family DLL).
inline int Counter(const char *dll, const char *function) {
    HMODULE module = GetModuleHandleA(dll);
    FARPROC proc = module ? GetProcAddress(module, function) : nullptr;
    return proc ? reinterpret_cast<int (*)(void)>(proc)() : -1;
}
// QelAlloc blocks not yet released by QelFreeAndClear.
inline int BlocksOutstanding() {
    return Counter("QelCommon.dll", "QelStubBlocksOutstanding");
}
// QelCreateComputerList lists not yet released by QelDeleteComputerList.
inline int ListsOutstanding() {
    return Counter("QelComputerItem.dll", "QelStubListsOutstanding");
}

} // namespace stubcontrol
