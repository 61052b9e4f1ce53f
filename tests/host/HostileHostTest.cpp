// qelhost.exe, run as a child process, against drivers that cannot be
// loaded for reasons other than a missing file, and against drivers whose
// exports misbehave (HostileDriver.dll): a clear message and the right
// exit status each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "HostRun.h"
#include "PeImage.h"
#include "PeImageFiles.h"
#include "ScratchFolder.h"
#include "TestFiles.h"

namespace {

using childprocess::Contains;
using childprocess::Describe;
using childprocess::ErrorText;
using childprocess::RunResult;
using hostrun::BinFile;
using hostrun::Scratch;

// A driver may print 4 KiB of usage text: the start of it is enough.
const size_t kStdoutShown = 400;

// Sets HOSTILE_DRIVER_MODE for this process and the children it starts.
struct Mode {
    explicit Mode(const char *mode) { SetEnvironmentVariableA("HOSTILE_DRIVER_MODE", mode); }
    ~Mode() { SetEnvironmentVariableA("HOSTILE_DRIVER_MODE", nullptr); }
};

// The error LoadLibraryA gives this process for the path.
DWORD LoadError(const std::string &path) {
    SetLastError(0xdeadbeef);
    HMODULE module = LoadLibraryA(path.c_str());
    const DWORD error = GetLastError();
    if (module) {
        FreeLibrary(module);
        ADD_FAILURE() << "the test's own LoadLibraryA loaded " << path;
    }
    return error;
}

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114
#endif

TEST(HostileHost, DriverThatCannotBeLoadedIsNamedWithTheReason) {
    const std::string bin = testfiles::ProgramFolder();
    struct Row {
        std::string path;
        const char *mode;
        DWORD needs; // the error the row is about; 0: any
        const char *what;
        std::vector<std::string> explanation;
    };
    const Row rows[] = {
        {BinFile("NeedsAbsent.dll"),
         "",
         ERROR_MOD_NOT_FOUND,
         "cannot be loaded, a DLL it needs is missing",
         {"qelhost: QelAbsent.dll, which the driver needs, is neither beside qelhost.exe nor on PATH",
          "qelhost: put QelAbsent.dll beside qelhost.exe, in " + bin + ", or in a folder on PATH"}},
        {BinFile("HostileDriver.dll"),
         "init-fails",
         ERROR_DLL_INIT_FAILED,
         "cannot be loaded, it or a DLL it needs failed to start",
         {}},
        {"", "", 0, "not found", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("'" + row.path + "' " + row.mode);
        Mode mode(row.mode);
        const DWORD expected = LoadError(row.path);
        ASSERT_NE(expected, 0u);
        ASSERT_NE(expected, 0xdeadbeefu);
        if (row.needs) {
            ASSERT_EQ(expected, row.needs) << ErrorText(expected);
        }
        const RunResult r = hostrun::RunHost({row.path, "name"});
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r, kStdoutShown);
        std::vector<std::string> lines = {"qelhost: driver '" + row.path + "' " + row.what + ": " +
                                          childprocess::ErrorLine(expected, row.path.c_str())};
        lines.insert(lines.end(), row.explanation.begin(), row.explanation.end());
        EXPECT_EQ(testfiles::LinesWithoutCR(r.err), lines) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out, "") << Describe(r, kStdoutShown);
    }
}

// PATH of the system's folders only, while it lives, so that no DLL of
// the build is found on it by the programs the test starts.
struct SystemPath {
    SystemPath() {
        char value[32768];
        const DWORD n = GetEnvironmentVariableA("PATH", value, sizeof value);
        saved = n > 0 && n < sizeof value ? value : "";
        char system[MAX_PATH], windows[MAX_PATH];
        GetSystemDirectoryA(system, sizeof system);
        GetWindowsDirectoryA(windows, sizeof windows);
        SetEnvironmentVariableA("PATH", (std::string(system) + ";" + windows).c_str());
    }
    ~SystemPath() { SetEnvironmentVariableA("PATH", saved.empty() ? nullptr : saved.c_str()); }
    std::string saved;
};

// A file for a layout: a file of the build under another name, or (from
// empty) a DLL of the other machine.
struct Placed {
    std::string from;
    std::string as;
};

void Place(const std::string &folder, const std::vector<Placed> &files) {
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const Placed &file : files) {
        const std::string to = folder + "\\" + file.as;
        if (file.from.empty()) {
            const bool host64 = sizeof(void *) == 8;
            pefiles::Layout other;
            other.machine = host64 ? PE_MACHINE_I386 : PE_MACHINE_AMD64;
            other.is64 = !host64;
            other.imports = {"KERNEL32.dll"};
            ASSERT_TRUE(testfiles::TryWriteBytes(to, pefiles::Make(other))) << to;
        } else {
            ASSERT_TRUE(CopyFileA(BinFile(file.from.c_str()).c_str(), to.c_str(), FALSE))
                << file.from << ": " << ErrorText(GetLastError());
        }
    }
}

// Hosts set up with the driver but without the family's DLLs where the
// loader looks for them: each missing DLL is named, with where it must be.
TEST(HostileHost, MissingDependenciesAreNamedWithWhereTheyMustBe) {
    SystemPath path;
    const std::string otherName = sizeof(void *) == 8 ? "32-bit x86" : "64-bit x64";
    const std::string ownName = sizeof(void *) == 8 ? "64-bit x64" : "32-bit x86";
    const Placed host = {"qelhost.exe", "qelhost.exe"}, driver = {"Tavrek.dll", "Tavrek.dll"},
                 client = {"QelClient.dll", "QelClient.dll"},
                 common = {"QelCommon.dll", "QelCommon.dll"},
                 item = {"QelComputerItem.dll", "QelComputerItem.dll"};
    const std::string allThree = "QelClient.dll, QelCommon.dll and QelComputerItem.dll";
    struct Row {
        const char *what;
        std::vector<Placed> hostFiles;
        std::vector<Placed> driverFiles; // in a folder of its own; none: beside qelhost
        // With {H} for qelhost's folder, {D} for the driver's, {C} for the
        // current one.
        std::vector<std::string> explanation;
        // In the folder qelhost is run in, which is never searched.
        std::vector<Placed> currentFiles = {};
    };
    const Row rows[] = {
        {"the driver alone beside qelhost",
         {host, driver},
         {},
         {"qelhost: " + allThree +
              ", which the driver needs, are neither beside qelhost.exe nor on PATH",
          "qelhost: put " + allThree + " beside qelhost.exe, in {H}, or in a folder on PATH"}},
        {"the family beside the driver, not beside qelhost",
         {host},
         {driver, client, common, item},
         {"qelhost: " + allThree +
              ", which the driver needs, are neither beside qelhost.exe nor on PATH",
          "qelhost: put " + allThree +
              " beside qelhost.exe, in {H}, or in a folder on PATH; the driver's folder {D} is not searched"}},
        {"one of the family missing",
         {host, driver, client, item},
         {},
         {"qelhost: QelCommon.dll, which the driver needs, is neither beside qelhost.exe nor on PATH",
          "qelhost: put QelCommon.dll beside qelhost.exe, in {H}, or in a folder on PATH"}},
        {"a family DLL that needs a DLL nobody has",
         {host, driver, {"NeedsAbsent.dll", "QelClient.dll"}, common, item},
         {},
         {"qelhost: QelAbsent.dll, which QelClient.dll needs, is neither beside qelhost.exe nor on PATH",
          "qelhost: put QelAbsent.dll beside qelhost.exe, in {H}, or in a folder on PATH"}},
        {"a family DLL of the other machine",
         {host, driver, client, {"", "QelCommon.dll"}, item},
         {},
         {"qelhost: QelCommon.dll, which the driver needs, is a " + otherName +
              " DLL ('{H}\\QelCommon.dll'), and this qelhost.exe is " + ownName,
          "qelhost: put a " + ownName +
              " QelCommon.dll beside qelhost.exe, in {H}, or in a folder on PATH"}},
        {"the family only in the current folder",
         {host, driver},
         {},
         {"qelhost: " + allThree +
              ", which the driver needs, are neither beside qelhost.exe nor on PATH",
          "qelhost: put " + allThree +
              " beside qelhost.exe, in {H}, or in a folder on PATH; the current folder {C} is not searched"},
         {client, common, item}},
        {"one of the family only in the current folder",
         {host, driver, client, item},
         {},
         {"qelhost: QelCommon.dll, which the driver needs, is neither beside qelhost.exe nor on PATH",
          "qelhost: put QelCommon.dll beside qelhost.exe, in {H}, or in a folder on PATH; the current folder {C} is not searched"},
         {common}},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string hostFolder = Scratch() + "\\layout-" + std::to_string(++n);
        const std::string driverFolder =
            row.driverFiles.empty() ? hostFolder : hostFolder + "\\driver";
        Place(hostFolder, row.hostFiles);
        if (!row.driverFiles.empty())
            Place(driverFolder, row.driverFiles);
        const std::string currentFolder = hostFolder + "\\current";
        Place(currentFolder, row.currentFiles);
        // What the system says when the driver's DLLs are looked for
        // among those beside qelhost only.
        std::vector<Placed> probeFiles = {driver};
        for (const Placed &file : row.hostFiles)
            if (file.as != "qelhost.exe" && file.as != "Tavrek.dll")
                probeFiles.push_back(file);
        const std::string probe = hostFolder + "\\probe";
        Place(probe, probeFiles);
        const RunResult measured = hostrun::Run(BinFile("LoadProbe.exe"), {probe + "\\Tavrek.dll"});
        const DWORD expected = measured.exitCode;
        ASSERT_NE(expected, 0u) << "the driver loads with the DLLs of " << probe;
        ASSERT_TRUE(expected == ERROR_MOD_NOT_FOUND || expected == ERROR_BAD_EXE_FORMAT)
            << ErrorText(expected);
        const char *what = expected == ERROR_MOD_NOT_FOUND
                               ? "cannot be loaded, a DLL it needs is missing"
                               : "cannot be loaded, a DLL it needs is not a loadable DLL";

        const std::string drv = driverFolder + "\\Tavrek.dll";
        const RunResult r = childprocess::Run(hostFolder + "\\qelhost.exe",
                                              {drv, "get-original", "-", hostFolder}, Scratch(),
                                              currentFolder);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r, kStdoutShown);
        std::vector<std::string> lines = {"qelhost: driver '" + drv + "' " + what + ": " +
                                          childprocess::ErrorLine(expected, drv.c_str())};
        for (std::string line : row.explanation) {
            for (const auto &[mark, value] :
                 {std::pair<std::string, std::string>{"{H}", hostFolder}, {"{D}", driverFolder},
                  {"{C}", currentFolder}}) {
                size_t at;
                while ((at = line.find(mark)) != std::string::npos)
                    line.replace(at, mark.size(), value);
            }
            lines.push_back(line);
        }
        EXPECT_EQ(testfiles::LinesWithoutCR(r.err), lines) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out, "") << Describe(r, kStdoutShown);
    }
}

TEST(HostileHost, ExportsThatMisbehaveAreReported) {
    const std::string driver = BinFile("HostileDriver.dll");
    const std::string unterminated = std::string(4095, 'U') + "\r\n";
    const std::vector<std::string> echo = {
        "qelhost: the request's arguments, as qelhost received them:",
        "qelhost:   RESPONSE   '-' (standard output)", "qelhost:   TEMPFOLDER '" + Scratch() + "'"};
    auto with = [](std::vector<std::string> lines, const std::vector<std::string> &more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const std::string emptyResponse = Scratch() + "\\hostile-response.txt";
    // The usage text the hostile driver gives when its request fails.
    std::vector<std::string> hostileUsage;
    {
        Mode mode("original-error");
        hostileUsage = hostrun::RefusedArgumentsHint(driver);
    }
    EXPECT_EQ(hostileUsage.size(), 2u);
    struct Row {
        const char *mode;
        const char *error; // HOSTILE_DRIVER_ERROR
        std::vector<std::string> command;
        DWORD exitCode;
        std::string out;              // exactly
        std::vector<std::string> err; // exactly
    };
    const Row rows[] = {
        {"null-name",
         "",
         {"name"},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         {"qelhost: QelResGetName returned no name"}},
        {"usage-zero",
         "",
         {"usage"},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         {"qelhost: QelResUsage returned 0"}},
        // The host ends the text inside its buffer, never past it.
        {"usage-unterminated", "", {"usage"}, QELHOST_EXIT_OK, unterminated, {}},
        {"original-zero-no-error",
         "",
         {"get-original", "-", Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with({"qelhost: get-original: 0, " + childprocess::ErrorLine(0, nullptr)}, echo)},
        // A text with an insert and no file to fill it with: cut. No
        // temporary file and no response line: by the driver's contract it
        // could not make its temporary file.
        {"original-error",
         "193",
         {"get-original", "-", Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with(with({"qelhost: get-original: 0, " +
                    childprocess::ErrorLine(ERROR_BAD_EXE_FORMAT, nullptr)},
                   echo),
              {"qelhost: the driver made no temporary file in TEMPFOLDER and wrote no response "
               "line: it could not create its temporary file there"})},
        // An empty response file of its own in TEMPFOLDER is no temporary
        // file: the request still shows as one without its temporary file.
        {"original-empty-response",
         "193",
         {"get-original", emptyResponse, Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         {"qelhost: get-original: 0, " + childprocess::ErrorLine(ERROR_BAD_EXE_FORMAT, nullptr),
          echo[0], "qelhost:   RESPONSE   '" + emptyResponse + "'", echo[2],
          "qelhost: the driver made no temporary file in TEMPFOLDER and wrote no response "
          "line: it could not create its temporary file there"}},
        // A new file of any name in TEMPFOLDER: the driver made its
        // temporary file, and qelhost does not blame TEMPFOLDER.
        {"original-temp-file",
         "193",
         {"get-original", "-", Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with({"qelhost: get-original: 0, " +
               childprocess::ErrorLine(ERROR_BAD_EXE_FORMAT, nullptr)},
              echo)},
        // 87 for words that another driver takes: what this one takes is
        // its own usage text.
        {"original-error",
         "87",
         {"get-original", "-", Scratch(), "ALL"},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with(with(with({"qelhost: get-original: 0, " +
                         childprocess::ErrorLine(ERROR_INVALID_PARAMETER, nullptr)},
                        echo),
                   {"qelhost:   MODE       'ALL'"}),
              hostileUsage)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.error);
        Mode mode(row.mode);
        SetEnvironmentVariableA("HOSTILE_DRIVER_ERROR", *row.error ? row.error : nullptr);
        std::vector<std::string> args = {driver};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = hostrun::RunHost(args);
        SetEnvironmentVariableA("HOSTILE_DRIVER_ERROR", nullptr);
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out.size(), row.out.size()) << Describe(r, kStdoutShown);
        EXPECT_TRUE(r.out == row.out) << Describe(r, kStdoutShown);
        EXPECT_EQ(testfiles::LinesWithoutCR(r.err), row.err) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.err.find('%'), std::string::npos) << Describe(r, kStdoutShown);
    }
}

// An export that crashes: qelhost names the exception, the module and
// offset of the faulting address, the export it lies in with the offset
// from the export's start, and what to send, and exits with 5. The offset
// is checked against the export's own address in the DLL, as this process
// loads it.
TEST(HostileHost, ExportThatCrashesIsReportedWithWhereItHappened) {
    const std::string driver = BinFile("HostileDriver.dll");
    HMODULE module = LoadLibraryA(driver.c_str());
    ASSERT_NE(module, nullptr) << driver << ": " << ErrorText(GetLastError());
    struct Row {
        const char *exportName;
        std::vector<std::string> command;
        uintptr_t rva; // the export's start in the DLL
    };
    std::vector<Row> rows = {{"QelResGetName", {"name"}, 0},
                             {"QelResUsage", {"usage"}, 0},
                             {"QelResGetOriginal", {"get-original", "-", Scratch()}, 0}};
    for (Row &row : rows) {
        const FARPROC proc = GetProcAddress(module, row.exportName);
        ASSERT_NE(proc, nullptr) << row.exportName;
        row.rva = reinterpret_cast<uintptr_t>(proc) - reinterpret_cast<uintptr_t>(module);
    }
    FreeLibrary(module);
    const std::string nowhere = "0x" + std::string(2 * sizeof(void *), '0');
    Mode mode("crash");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.exportName);
        std::vector<std::string> args = {driver};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = hostrun::RunHost(args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_DRIVER_CRASHED) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out, "") << Describe(r, kStdoutShown);
        const std::vector<std::string> lines = testfiles::LinesWithoutCR(r.err);
        ASSERT_EQ(lines.size(), 3u) << Describe(r, kStdoutShown);
        char code[16];
        snprintf(code, sizeof code, "0x%08lX",
                 static_cast<unsigned long>(EXCEPTION_ACCESS_VIOLATION));
        const std::regex first("qelhost: the driver crashed in " + std::string(row.exportName) +
                               ": exception " + code +
                               " at HostileDriver\\.dll\\+0x([0-9A-F]+) \\(" + row.exportName +
                               "\\+0x([0-9A-F]+)\\)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, first)) << lines[0];
        const uintptr_t at = std::stoul(m[1].str(), nullptr, 16);
        const uintptr_t offset = std::stoul(m[2].str(), nullptr, 16);
        EXPECT_EQ(at - offset, row.rva) << lines[0];
        EXPECT_EQ(lines[1], "qelhost: it wrote to address " + nowhere);
        EXPECT_EQ(lines[2], "qelhost: send these lines to the driver's maker with the lines of "
                            "'qelhost --version DRIVER.dll' and the PDB that matches the driver");
    }
}

} // namespace
