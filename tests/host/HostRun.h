// qelhost.exe, and the programs of the build beside it, run as child
// processes for the host's tests (qelhost's exit codes are ExitCodes.h's).
// Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScratchFolder.h"
#include "Tavrek.h"
#include "TestFiles.h"

namespace hostrun {

// Every program of the build sits next to the test program.
inline std::string BinFile(const char *name) {
    return testfiles::ProgramFolder() + "\\" + name;
}

// The test program's own scratch folder: one per process, so two runs at
// once share nothing; removed at the end when all passed.
inline const std::string &Scratch() {
    return scratch::Root();
}

// `exe` with `args`, its output caught in the scratch folder.
inline childprocess::RunResult Run(const std::string &exe, const std::vector<std::string> &args) {
    return childprocess::Run(exe, args, Scratch());
}

// The build's qelhost.exe with `args`.
inline childprocess::RunResult RunHost(const std::vector<std::string> &args) {
    return Run(BinFile("qelhost.exe"), args);
}

// The arguments as a trace shows them: " 'a' 'b'".
inline std::string Joined(const std::vector<std::string> &args) {
    std::string shown;
    for (const std::string &a : args)
        shown += " '" + a + "'";
    return shown;
}

// What qelhost tells after a driver refused a request with
// ERROR_INVALID_PARAMETER: the lines of the usage text that the driver's
// own QelResUsage gives, here, to this process.
inline std::vector<std::string> RefusedArgumentsHint(const std::string &dll) {
    std::vector<std::string> hint = {"qelhost: the driver refused these arguments; its usage "
                                     "text says:"};
    HMODULE module = LoadLibraryA(dll.c_str());
    if (!module) {
        ADD_FAILURE() << dll << ": " << childprocess::ErrorText(GetLastError());
        return hint;
    }
    const auto usage = reinterpret_cast<QelResUsageFn>(GetProcAddress(module, "QelResUsage"));
    static char text[4096];
    const bool given = usage && usage(text, sizeof text);
    FreeLibrary(module);
    if (!given) {
        ADD_FAILURE() << dll << " gives no usage text";
        return hint;
    }
    text[sizeof text - 1] = '\0';
    for (const std::string &line : testfiles::LinesWithoutCR(text))
        if (!line.empty())
            hint.push_back("qelhost:   " + line);
    if (hint.size() < 2)
        ADD_FAILURE() << dll << " gives an empty usage text";
    return hint;
}

} // namespace hostrun
