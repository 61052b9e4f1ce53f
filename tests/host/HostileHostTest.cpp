// qelhost.exe, run as a child process, against drivers that cannot be
// loaded for reasons other than a missing file, and against drivers whose
// exports misbehave (HostileDriver.dll): a clear message and the right
// exit status each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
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
        // A DLL of the other machine is loaded by its full path before
        // the driver: the system's answer for that file.
        std::string probed = probe + "\\Tavrek.dll";
        for (const Placed &file : row.hostFiles)
            if (file.from.empty())
                probed = hostFolder + "\\" + file.as;
        const RunResult measured = hostrun::Run(BinFile("LoadProbe.exe"), {probed});
        const DWORD expected = measured.exitCode;
        ASSERT_NE(expected, 0u) << "the driver loads with the DLLs of " << probe;
        ASSERT_TRUE(expected == ERROR_MOD_NOT_FOUND || expected == ERROR_BAD_EXE_FORMAT)
            << ErrorText(expected);
        const char *what = expected == ERROR_MOD_NOT_FOUND
                               ? "cannot be loaded, a DLL it needs is missing"
                               : "cannot be loaded, a DLL it needs is not a loadable DLL";

        const std::string drv = driverFolder + "\\Tavrek.dll";
        const RunResult r =
            childprocess::Run(hostFolder + "\\qelhost.exe", {drv, "get-original", "-", hostFolder},
                              Scratch(), currentFolder);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r, kStdoutShown);
        std::vector<std::string> lines = {"qelhost: driver '" + drv + "' " + what + ": " +
                                          childprocess::ErrorLine(expected, drv.c_str())};
        for (std::string line : row.explanation) {
            for (const auto &[mark, value] :
                 {std::pair<std::string, std::string>{"{H}", hostFolder},
                  {"{D}", driverFolder},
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

// PATH of the system's folders and then `folders`, while it lives.
struct PathOf {
    explicit PathOf(const std::vector<std::string> &folders) {
        char buffer[32768];
        const DWORD n = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
        std::string value = n > 0 && n < sizeof buffer ? buffer : "";
        for (const std::string &folder : folders)
            value += ";" + folder;
        SetEnvironmentVariableA("PATH", value.c_str());
    }
    SystemPath system;
};

// Characters of a path made plain for a regular expression.
std::string Escaped(const std::string &text) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The lines of `qelhost --version DRIVER` after qelhost's and the driver's:
// one for each DLL the driver needs, naming the file taken for it.
std::vector<std::string> TakenFiles(const RunResult &r) {
    std::vector<std::string> taken;
    const std::vector<std::string> lines = testfiles::LinesWithoutCR(r.out);
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t open = lines[i].find(" '"), close = lines[i].find("': ");
        taken.push_back(open != std::string::npos && close != std::string::npos
                            ? lines[i].substr(0, open) + " " +
                                  lines[i].substr(open + 2, close - open - 2)
                            : lines[i]);
    }
    return taken;
}

// Two folders on PATH hold different files of one family name: the
// first folder's is loaded, whichever it is, and what qelhost says of a
// wrong one names that file.
TEST(HostileHost, PathFoldersAreSearchedInPathsOrder) {
    const std::string family[] = {"QelClient.dll", "QelCommon.dll", "QelComputerItem.dll"};
    const std::string ownName = sizeof(void *) == 8 ? "64-bit x64" : "32-bit x86";
    const std::string otherName = sizeof(void *) == 8 ? "32-bit x86" : "64-bit x64";
    struct Row {
        const char *what;
        Placed wrong; // in the folder B; A holds the stand-ins
    };
    const Row rows[] = {
        {"a DLL that lacks functions the driver imports", {"QelCommon.dll", "QelComputerItem.dll"}},
        {"a DLL of the other machine", {"", "QelCommon.dll"}},
    };
    int n = 0;
    for (const Row &row : rows) {
        const std::string layout = Scratch() + "\\path-order-" + std::to_string(++n);
        const std::string a = layout + "\\A", b = layout + "\\B";
        Place(layout, {{"qelhost.exe", "qelhost.exe"}, {"Tavrek.dll", "Tavrek.dll"}});
        Place(a, {{family[0], family[0]}, {family[1], family[1]}, {family[2], family[2]}});
        Place(b, {row.wrong});
        const std::string drv = layout + "\\Tavrek.dll", wrongFile = b + "\\" + row.wrong.as;
        for (const bool wrongFirst : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (wrongFirst ? ", B;A" : ", A;B"));
            PathOf path(wrongFirst ? std::vector<std::string>{b, a}
                                   : std::vector<std::string>{a, b});
            std::vector<std::string> taken;
            for (const std::string &name : family)
                taken.push_back(name + " " +
                                (wrongFirst && name == row.wrong.as ? wrongFile : a + "\\" + name));
            const RunResult version =
                childprocess::Run(layout + "\\qelhost.exe", {"--version", drv}, Scratch());
            EXPECT_EQ(version.exitCode, QELHOST_EXIT_OK) << Describe(version);
            EXPECT_EQ(TakenFiles(version), taken) << Describe(version);

            const RunResult r =
                childprocess::Run(layout + "\\qelhost.exe", {drv, "name"}, Scratch());
            if (!wrongFirst) {
                EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
                EXPECT_EQ(testfiles::LinesWithoutCR(r.out), std::vector<std::string>{"COMPUTERLIST"})
                    << Describe(r);
                continue;
            }
            EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r);
            EXPECT_EQ(r.out, "") << Describe(r);
            std::vector<std::string> lines;
            if (row.wrong.from.empty()) {
                const DWORD expected = hostrun::Run(BinFile("LoadProbe.exe"), {wrongFile}).exitCode;
                ASSERT_NE(expected, 0u) << wrongFile << " loads";
                lines = {"qelhost: driver '" + drv +
                             "' cannot be loaded, a DLL it needs is not a loadable DLL: " +
                             childprocess::ErrorLine(expected, drv.c_str()),
                         "qelhost: QelCommon.dll, which the driver needs, is a " + otherName +
                             " DLL ('" + wrongFile + "'), and this qelhost.exe is " + ownName,
                         "qelhost: put a " + ownName + " QelCommon.dll beside qelhost.exe, in " +
                             layout + ", or in a folder on PATH"};
            } else {
                // The functions the driver calls in QelComputerItem.dll,
                // which the copy of another family DLL does not export.
                HMODULE copy = LoadLibraryExA(wrongFile.c_str(), nullptr, 0);
                ASSERT_NE(copy, nullptr) << ErrorText(GetLastError());
                for (const char *function : {"QelCreateComputerList", "QelDeleteComputerList"})
                    EXPECT_EQ(GetProcAddress(copy, function), nullptr) << function;
                FreeLibrary(copy);
                lines = {"qelhost: driver '" + drv +
                             "' cannot be loaded, a DLL it needs lacks a function it imports: " +
                             childprocess::ErrorLine(ERROR_PROC_NOT_FOUND, nullptr),
                         "qelhost: QelComputerItem.dll ('" + wrongFile +
                             "'), which the driver needs, lacks QelCreateComputerList and "
                             "QelDeleteComputerList, which the driver imports from it",
                         "qelhost: of each name the first file beside qelhost.exe (in " + layout +
                             "), then in PATH's folders in PATH's order, is taken"};
            }
            EXPECT_EQ(testfiles::LinesWithoutCR(r.err), lines) << Describe(r);
        }
    }
    // Beside qelhost.exe comes before every folder of PATH.
    SCOPED_TRACE("beside qelhost.exe, and a wrong one on PATH");
    const std::string layout = Scratch() + "\\path-order-beside";
    Place(layout, {{"qelhost.exe", "qelhost.exe"},
                   {"Tavrek.dll", "Tavrek.dll"},
                   {family[0], family[0]},
                   {family[1], family[1]},
                   {family[2], family[2]}});
    Place(layout + "\\B", {{"QelCommon.dll", "QelComputerItem.dll"}});
    PathOf path({layout + "\\B"});
    const std::string drv = layout + "\\Tavrek.dll";
    const RunResult r = childprocess::Run(layout + "\\qelhost.exe", {drv, "name"}, Scratch());
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
    const RunResult version =
        childprocess::Run(layout + "\\qelhost.exe", {"--version", drv}, Scratch());
    std::vector<std::string> taken;
    for (const std::string &name : family)
        taken.push_back(name + " " + layout + "\\" + name);
    EXPECT_EQ(TakenFiles(version), taken) << Describe(version);
}

// A folder of PATH given relative to the current folder is not searched,
// which anyone may choose; one that holds what is missing is named.
TEST(HostileHost, ARelativeFolderOfPathIsNamedAsNotSearched) {
    const std::string allThree = "QelClient.dll, QelCommon.dll and QelComputerItem.dll";
    int n = 0;
    for (const char *relative : {"stand-ins", ".\\stand-ins"}) {
        SCOPED_TRACE(relative);
        const std::string layout = Scratch() + "\\relative-" + std::to_string(++n);
        const std::string current = layout + "\\current";
        Place(layout, {{"qelhost.exe", "qelhost.exe"}, {"Tavrek.dll", "Tavrek.dll"}});
        Place(current, {});
        Place(current + "\\stand-ins", {{"QelClient.dll", "QelClient.dll"},
                                        {"QelCommon.dll", "QelCommon.dll"},
                                        {"QelComputerItem.dll", "QelComputerItem.dll"}});
        PathOf path({relative});
        const std::string drv = layout + "\\Tavrek.dll";
        const DWORD expected = hostrun::Run(BinFile("LoadProbe.exe"), {drv}).exitCode;
        ASSERT_EQ(expected, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << ErrorText(expected);
        const RunResult r =
            childprocess::Run(layout + "\\qelhost.exe", {drv, "name"}, Scratch(), current);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r);
        const std::vector<std::string> lines = {
            "qelhost: driver '" + drv + "' cannot be loaded, a DLL it needs is missing: " +
                childprocess::ErrorLine(expected, drv.c_str()),
            "qelhost: " + allThree +
                ", which the driver needs, are neither beside qelhost.exe nor on PATH",
            "qelhost: put " + allThree + " beside qelhost.exe, in " + layout +
                ", or in a folder on PATH",
            "qelhost: PATH's folder '" + std::string(relative) + "' holds " + allThree +
                ", but it is relative, so it is not searched: name it in PATH by its full path"};
        EXPECT_EQ(testfiles::LinesWithoutCR(r.err), lines) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

// The family in a folder of PATH written as `form` of `family`: it is
// absolute, so the family there is loaded, and --version names its files
// so. "" when it ran; else why this system does not reach that form.
std::string ExpectFamilyLoadedFrom(const std::string &layout, const std::string &form) {
    SCOPED_TRACE(form);
    if (GetFileAttributesA((form + "\\QelClient.dll").c_str()) == INVALID_FILE_ATTRIBUTES)
        return "this system does not reach the folder as " + form + " (" +
               ErrorText(GetLastError()) + ")";
    PathOf path({form});
    const std::string drv = layout + "\\Tavrek.dll";
    const RunResult r = childprocess::Run(layout + "\\qelhost.exe", {drv, "name"}, Scratch());
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
    EXPECT_EQ(testfiles::LinesWithoutCR(r.out), std::vector<std::string>{"COMPUTERLIST"})
        << Describe(r);
    const RunResult version =
        childprocess::Run(layout + "\\qelhost.exe", {"--version", drv}, Scratch());
    EXPECT_EQ(TakenFiles(version),
              (std::vector<std::string>{"QelClient.dll " + form + "\\QelClient.dll",
                                        "QelCommon.dll " + form + "\\QelCommon.dll",
                                        "QelComputerItem.dll " + form + "\\QelComputerItem.dll"}))
        << Describe(version);
    return "";
}

// qelhost and its driver in a folder, the family in another, on no path.
std::string PlaceSplitLayout(const char *name) {
    const std::string layout = Scratch() + "\\" + name;
    Place(layout, {{"qelhost.exe", "qelhost.exe"}, {"Tavrek.dll", "Tavrek.dll"}});
    Place(layout + "\\family", {{"QelClient.dll", "QelClient.dll"},
                                {"QelCommon.dll", "QelCommon.dll"},
                                {"QelComputerItem.dll", "QelComputerItem.dll"}});
    return layout;
}

// A folder of PATH in the system's own form, \\?\C:\..., is absolute.
TEST(HostileHost, AFolderOfPathInTheSystemsFormIsSearched) {
    const std::string layout = PlaceSplitLayout("path-device-form");
    const std::string why = ExpectFamilyLoadedFrom(layout, "\\\\?\\" + layout + "\\family");
    if (!why.empty())
        GTEST_SKIP() << why;
}

// A folder of PATH written as a share, \\server\share\..., is absolute:
// the drive's administrative share of this machine names the folder.
TEST(HostileHost, AFolderOfPathAsAShareIsSearched) {
    const std::string layout = PlaceSplitLayout("path-share-form");
    ASSERT_EQ(layout[1], ':') << layout;
    const std::string share = "\\\\localhost\\" + layout.substr(0, 1) + "$" + layout.substr(2);
    const std::string why = ExpectFamilyLoadedFrom(layout, share + "\\family");
    if (!why.empty())
        GTEST_SKIP() << why;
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
        // 19 (ERROR_WRITE_PROTECT) and no file made: a disk that cannot be
        // written.
        {"original-error",
         "19",
         {"get-original", "-", Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with(with({"qelhost: get-original: 0, " +
                    childprocess::ErrorLine(ERROR_WRITE_PROTECT, nullptr)},
                   echo),
              {"qelhost: TEMPFOLDER cannot be written, a read-only disk or a folder where no "
               "file may be created: the driver cannot create its temporary file there"})},
        // A usage text with CR LF line ends: each line once, with one CR
        // before its LF on standard error (checked for every row).
        {"original-error,usage-crlf",
         "87",
         {"get-original", "-", Scratch()},
         QELHOST_EXIT_REQUEST_FAILED,
         "",
         with(with({"qelhost: get-original: 0, " +
                    childprocess::ErrorLine(ERROR_INVALID_PARAMETER, nullptr)},
                   echo),
              {"qelhost: the driver refused these arguments; its usage text says:",
               "qelhost:   hostile usage", "qelhost:   second line"})},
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
        // Text mode: one CR before each LF, never two.
        size_t lineFeeds = 0, crLineFeeds = 0;
        for (size_t i = 0; i < r.err.size(); ++i)
            if (r.err[i] == '\n') {
                ++lineFeeds;
                crLineFeeds += i > 0 && r.err[i - 1] == '\r' && (i < 2 || r.err[i - 2] != '\r');
            }
        EXPECT_EQ(crLineFeeds, lineFeeds) << Describe(r, kStdoutShown);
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
        const std::regex first(
            "qelhost: the driver crashed in " + std::string(row.exportName) + ": exception " +
            code + " at HostileDriver\\.dll\\+0x([0-9A-F]+) \\(" + row.exportName +
            "\\+0x([0-9A-F]+)" +
            // Without unwind data only an export before it is known.
            (sizeof(void *) == 8 ? "" : ", the nearest export before it") + "\\)");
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


// The exports' starts in a DLL as this process loads it.
std::map<std::string, uintptr_t> ExportStarts(const std::string &dll,
                                              const std::vector<std::string> &names) {
    std::map<std::string, uintptr_t> starts;
    HMODULE module = LoadLibraryA(dll.c_str());
    if (!module) {
        ADD_FAILURE() << dll << ": " << ErrorText(GetLastError());
        return starts;
    }
    for (const std::string &name : names) {
        const FARPROC proc = GetProcAddress(module, name.c_str());
        if (!proc)
            ADD_FAILURE() << dll << " has no export " << name;
        else
            starts[name] = reinterpret_cast<uintptr_t>(proc) - reinterpret_cast<uintptr_t>(module);
    }
    FreeLibrary(module);
    return starts;
}

// A crash is told with whose code it was in and what qelhost was doing:
// the driver's, at an export's first instruction, in a function it does
// not export, with a damaged export table, after a stack overflow; a
// DLL the driver needs, named with its file; qelhost itself.
TEST(HostileHost, CrashIsReportedWithWhoseCodeItWasIn) {
    const bool is64 = sizeof(void *) == 8;
    const std::string hostile = BinFile("HostileDriver.dll"), tavrek = BinFile("Tavrek.dll");
    const std::map<std::string, uintptr_t> exports = ExportStarts(
        hostile, {"QelResGetName", "QelResUsage", "QelResGetOriginal", "HostileCrashAtEntry"});
    ASSERT_EQ(exports.size(), 4u);
    const std::string temp = Scratch() + "\\crash-temp";
    CreateDirectoryA(temp.c_str(), nullptr);
    const std::string active = Scratch() + "\\crash-active.txt";
    testfiles::WriteBytes(active, "10.0.4.21 build-07\tALDER\r\n");
    auto code = [](DWORD value) {
        char text[16];
        snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
        return std::string(text);
    };
    const std::string av = code(EXCEPTION_ACCESS_VIOLATION);
    const std::string hex = "0x([0-9A-F]+)";
    const std::string nearest = is64 ? "" : ", the nearest export before it";
    const std::string send = "qelhost: send these lines to the driver's maker with the lines of "
                             "'qelhost --version DRIVER.dll' and the PDB that matches the driver";
    const std::string nowhere = "0x" + std::string(2 * sizeof(void *), '0');
    const std::string sixteen = "0x" + std::string(2 * sizeof(void *) - 2, '0') + "10";
    enum Check { kNone, kAtEntry, kUnexported };
    struct Row {
        const char *what;
        std::vector<std::pair<const char *, std::string>> settings;
        std::vector<std::string> args;
        std::string first; // a regular expression
        std::string second;
        Check check;
        // Its module's own PDB lies beside it and places lines (clang's):
        // the report adds the function and line (CrashLineTest.cpp).
        bool named = false;
    };
#ifdef __clang__
    const bool qelhostNamed = true;
#else
    const bool qelhostNamed = false;
#endif
    const std::vector<std::pair<const char *, std::string>> service = {
        {"QELSTUB_ACTIVE_FILE", active}, {"QELSTUB_NO_REPLICA", "1"}};
    auto with = [&service](std::vector<std::pair<const char *, std::string>> more) {
        more.insert(more.end(), service.begin(), service.end());
        return more;
    };
    const std::string inHostile = "qelhost: the driver crashed in QelResGetName: exception " + av +
                                  " at HostileDriver\\.dll\\+" + hex;
    const Row rows[] = {
        {"on an export's first instruction",
         {{"HOSTILE_DRIVER_MODE", "crash-at-entry"}},
         {hostile, "name"},
         inHostile + " \\(HostileCrashAtEntry\\+0x0\\)",
         "qelhost: it wrote to address " + nowhere,
         kAtEntry},
        {"in a function that is not exported",
         {{"HOSTILE_DRIVER_MODE", "crash-unexported"}},
         {hostile, "name"},
         inHostile + (is64 ? " \\(in a function that is not exported, at " + hex +
                                 " from its start HostileDriver\\.dll\\+" + hex + "\\)"
                           : "(?: \\((\\w+)\\+" + hex + nearest + "\\))?"),
         "qelhost: it wrote to address " + nowhere,
         kUnexported},
        {"with a damaged export table",
         {{"HOSTILE_DRIVER_MODE", "crash-damaged-exports"}},
         {hostile, "name"},
         inHostile,
         "qelhost: it wrote to address " + nowhere,
         kNone},
        {"after a stack overflow",
         {{"HOSTILE_DRIVER_MODE", "overflow"}},
         {hostile, "name"},
         "qelhost: the driver crashed in QelResGetName: exception " +
             code(EXCEPTION_STACK_OVERFLOW) + " at HostileDriver\\.dll\\+" + hex + ".*",
         "qelhost: the thread's stack ran out",
         kNone},
        {"in a DLL the driver needs, during sources",
         with({{"QELSTUB_CRASH", "QelGetReplicaFolder"}}),
         {tavrek, "sources"},
         "qelhost: QelCommon\\.dll \\('" + Escaped(BinFile("QelCommon.dll")) +
             "'\\), a DLL the driver needs, crashed while qelhost was asking the sources: "
             "exception " +
             av + " at QelCommon\\.dll\\+" + hex + " \\(QelGetReplicaFolder\\+" + hex + nearest +
             "\\)",
         "qelhost: it wrote to address " + nowhere,
         kNone},
        {"in a DLL the driver needs, during a request",
         with({{"QELSTUB_CRASH", "QelControl"}}),
         {tavrek, "get-original", Scratch() + "\\crash-response.txt", temp},
         "qelhost: QelClient\\.dll \\('" + Escaped(BinFile("QelClient.dll")) +
             "'\\), a DLL the driver needs, crashed while qelhost called QelResGetOriginal: "
             "exception " +
             av + " at QelClient\\.dll\\+" + hex + " \\(QelControl\\+" + hex + nearest + "\\)",
         "qelhost: it wrote to address " + nowhere,
         kNone},
        {"in qelhost itself",
         with({{"QELSTUB_REPLY_ITEMS", "wild"}}),
         {tavrek, "sources"},
         "qelhost: qelhost itself crashed while asking the sources: exception " + av +
             " at qelhost\\.exe\\+" + hex + ".*",
         "qelhost: it read from address " + sixteen,
         kNone,
         qelhostNamed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto &[name, value] : row.settings)
            SetEnvironmentVariableA(name, value.c_str());
        const RunResult r = hostrun::RunHost(row.args);
        for (const auto &[name, value] : row.settings)
            SetEnvironmentVariableA(name, nullptr);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_DRIVER_CRASHED) << Describe(r, kStdoutShown);
        std::vector<std::string> lines, named;
        for (const std::string &line : testfiles::LinesWithoutCR(r.err))
            (line.rfind("qelhost: at ", 0) == 0 ? named : lines).push_back(line);
        EXPECT_EQ(named.size(), row.named ? 1u : 0u) << Describe(r, kStdoutShown);
        ASSERT_EQ(lines.size(), 3u) << Describe(r, kStdoutShown);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(row.first))) << lines[0];
        EXPECT_EQ(lines[1], row.second);
        EXPECT_EQ(lines[2], send);
        if (row.check == kNone)
            continue;
        const uintptr_t at = std::stoul(m[1].str(), nullptr, 16);
        if (row.check == kAtEntry) {
            EXPECT_EQ(at, exports.at("HostileCrashAtEntry")) << lines[0];
        } else if (is64) {
            // The function's start, which no export shares.
            const uintptr_t start = std::stoul(m[3].str(), nullptr, 16);
            EXPECT_EQ(at - std::stoul(m[2].str(), nullptr, 16), start) << lines[0];
            for (const auto &[name, rva] : exports)
                EXPECT_NE(rva, start) << name << ": " << lines[0];
        } else {
            // Only the nearest export before the address can be given.
            std::string before;
            uintptr_t beforeRva = 0;
            for (const auto &[name, rva] : exports)
                if (rva < at && (before.empty() || rva > beforeRva)) {
                    before = name;
                    beforeRva = rva;
                }
            EXPECT_EQ(m[2].str(), before) << lines[0];
            if (!before.empty()) {
                EXPECT_EQ(at - std::stoul(m[3].str(), nullptr, 16), beforeRva) << lines[0];
            }
        }
    }
}

} // namespace
