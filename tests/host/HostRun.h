// qelhost.exe, and the programs of the build beside it, run as child
// processes for the host's tests, with qelhost's exit codes. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "ScratchFolder.h"
#include "TestFiles.h"

namespace hostrun {

// The exit codes qelhost documents.
const DWORD kExitOk = QELHOST_EXIT_OK;
const DWORD kExitRequestFailed = QELHOST_EXIT_REQUEST_FAILED;
const DWORD kExitUsage = QELHOST_EXIT_USAGE;
const DWORD kExitNotLoaded = QELHOST_EXIT_NOT_LOADED;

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

} // namespace hostrun
