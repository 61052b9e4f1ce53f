// A program run as a child process of a test, the way a user runs it from
// a command line: arguments quoted for its C runtime, standard input from
// NUL, standard output and error caught in files; and the system's texts
// for errors that such a program prints. Windows only.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace childprocess {

struct RunResult {
    DWORD exitCode;
    std::string out;
    std::string err;
};

namespace detail {
// FormatMessageA's text for an error without its line end; "" if none.
inline std::string Format(DWORD error, DWORD flags, DWORD_PTR *args) {
    char text[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, error, 0, text,
                             sizeof text, reinterpret_cast<va_list *>(args));
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    return std::string(text, n);
}
} // namespace detail

// The system's text for an error, its inserts (%1, ...) left as they are.
inline std::string SystemMessage(DWORD error) {
    return detail::Format(error, FORMAT_MESSAGE_IGNORE_INSERTS, nullptr);
}

inline std::string ErrorText(DWORD error) {
    return "error " + std::to_string(error) + ": " + SystemMessage(error);
}

// The system's text for an error with its inserts filled by the system
// itself, the way qelhost must show it: with the file it concerns, or,
// when there is none, with each insert and the space beside it cut.
inline std::string FilledMessage(DWORD error, const char *subject) {
    // Stands for "no subject": cut afterwards with its space.
    static const char kMarker[] = "\x01";
    DWORD_PTR args[9];
    for (DWORD_PTR &arg : args)
        arg = reinterpret_cast<DWORD_PTR>(subject ? subject : kMarker);
    std::string s = detail::Format(error, FORMAT_MESSAGE_ARGUMENT_ARRAY, args);
    if (s.empty())
        return "(no system message)";
    if (!subject) {
        for (const char *cut : {" \x01", "\x01 ", "\x01"}) {
            size_t at;
            while ((at = s.find(cut)) != std::string::npos)
                s.erase(at, std::char_traits<char>::length(cut));
        }
    }
    return s;
}

// "error N: text", as qelhost's status lines give it.
inline std::string ErrorLine(DWORD error, const char *subject) {
    return "error " + std::to_string(error) + ": " + FilledMessage(error, subject);
}

// Quoted so that the child's C runtime gives back each argument as is.
inline std::string Quote(const std::string &arg) {
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

inline HANDLE InheritableFile(const std::string &path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs `exe` with `args` and waits up to 60 s. Its stdout and stderr go to
// stdout.txt and stderr.txt in `folder` and are read back afterwards, so a
// chatty child never blocks on a full pipe. It starts in `workingFolder`,
// or, when that is empty, in this program's current folder.
inline RunResult Run(const std::string &exe, const std::vector<std::string> &args,
                     const std::string &folder, const std::string &workingFolder = "") {
    RunResult result = {~0u, "", ""};
    std::string commandLine = Quote(exe);
    for (const std::string &arg : args)
        commandLine += " " + Quote(arg);

    const std::string outPath = folder + "\\stdout.txt";
    const std::string errPath = folder + "\\stderr.txt";
    HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');
    // Now and then on a loaded machine Wine's new process ends before any
    // code of the program has run, and CreateProcess fails with
    // ERROR_INTERNAL_ERROR; the next start succeeds. Such a start is tried
    // again, up to kStarts; any other failure is the case's.
    constexpr int kStarts = 3;
    BOOL started = FALSE;
    DWORD startError = 0;
    int start = 1;
    for (;; ++start) {
        started = CreateProcessA(exe.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, workingFolder.empty() ? nullptr : workingFolder.c_str(),
                                 &startup, &process);
        startError = GetLastError();
        if (started || startError != ERROR_INTERNAL_ERROR || start == kStarts)
            break;
        std::fprintf(stderr, "start %d of %d of %s: %s; starting it again\n", start, kStarts,
                     exe.c_str(), ErrorText(startError).c_str());
        Sleep(1000);
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        ADD_FAILURE() << "cannot start " << exe << " (" << start
                      << (start == 1 ? " start" : " starts") << "): " << ErrorText(startError);
        return result;
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << exe << " did not finish within 60 s: " << commandLine;
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = testfiles::ReadBytes(outPath);
    result.err = testfiles::ReadBytes(errPath);
    return result;
}

// For failure messages; `stdoutShown` cuts a long stdout short.
inline std::string Describe(const RunResult &r, size_t stdoutShown = std::string::npos) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout:\n" + r.out.substr(0, stdoutShown) +
           "\n--- stderr:\n" + r.err;
}

inline bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace childprocess
