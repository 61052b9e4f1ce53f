// qelhost.exe run as a child process: exit codes, what lands on stdout
// and stderr, and the reasons it gives when a driver cannot be used.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "HostRun.h"
#include "PeImage.h"
#include "PeImageFiles.h"
#include "ScratchFolder.h"
#include "TakenFolders.h"
#include "TavrekVersion.h"
#include "TestFiles.h"

namespace {

using childprocess::Contains;
using childprocess::Describe;
using childprocess::ErrorText;
using childprocess::RunResult;
using hostrun::BinFile;
using hostrun::Joined;
using hostrun::RunHost;
using hostrun::Scratch;
using testfiles::FileExists;
using testfiles::LinesWithoutCR;
using testfiles::ReadBytes;
using testfiles::WriteBytes;

// The machines as qelhost names them: this build's and the other one.
const bool kHost64 = sizeof(void *) == 8;
const std::string kOwnMachine = kHost64 ? "64-bit x64" : "32-bit x86";
const std::string kOtherMachine = kHost64 ? "32-bit x86" : "64-bit x64";

// An image of the other machine than this build's, importing KERNEL32.
std::string OtherMachineImage() {
    pefiles::Layout other;
    other.machine = kHost64 ? PE_MACHINE_I386 : PE_MACHINE_AMD64;
    other.is64 = !kHost64;
    other.imports = {"KERNEL32.dll"};
    return pefiles::Make(other);
}

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str(),
                          static_cast<int>(prefix.size()), prefix.c_str(),
                          static_cast<int>(prefix.size())) == CSTR_EQUAL;
}

TEST(QelHostUsage, BadUsageSaysWhichWordAndExitsWithTwo) {
    struct Row {
        std::vector<std::string> args;
        std::string reason;
    };
    // A driver path that does not exist: the arguments must be judged
    // before anything is loaded.
    const std::string drv = Scratch() + "\\absent.dll";
    const Row rows[] = {
        {{}, "no driver and no command given"},
        {{drv}, "no command after the driver '" + drv + "'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-"}, "unknown option '-'"},
        {{drv, "frob"},
         "unknown command 'frob': the commands are name, usage, get-original and sources"},
        {{drv, "name", "extra"}, "name takes nothing after it; got 'extra'"},
        {{drv, "USAGE", "extra"}, "usage takes nothing after it; got 'extra'"},
        {{drv, "get-original"}, "get-original needs RESPONSE and TEMPFOLDER; got neither"},
        {{drv, "get-original", "-"},
         "get-original needs RESPONSE and TEMPFOLDER; got only RESPONSE '-'"},
        {{drv, "get-original", "-", "tmp", "ALL", "extra"},
         "get-original takes RESPONSE, TEMPFOLDER and MODE; got also 'extra'"},
        {{"--version", drv, "extra"}, "--version takes at most a driver; got also 'extra'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("qelhost" + Joined(row.args));
        const RunResult r = RunHost(row.args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_USAGE) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(r.err);
        ASSERT_FALSE(lines.empty()) << Describe(r);
        EXPECT_EQ(lines[0], "qelhost: " + row.reason) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "qelhost DRIVER.dll get-original [--require-sources] "
                                    "RESPONSE|- TEMPFOLDER"))
            << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

TEST(QelHostUsage, HelpInAnySpellingListsCommandsAndExitCodes) {
    for (const char *option : {"--help", "--HELP", "/?", "-?", "-h", "/H", "/Help"}) {
        SCOPED_TRACE(option);
        const RunResult r = RunHost({option});
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
        for (const char *part :
             {"DRIVER.dll name", "DRIVER.dll usage",
              "DRIVER.dll get-original [--require-sources] RESPONSE|- TEMPFOLDER [MODE]",
              "--version [DRIVER.dll]", "0  success", "1  the request failed", "2  bad usage",
              "3  the driver could not be loaded", "5  the driver crashed"})
            EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << Describe(r);
        EXPECT_EQ(r.err, "") << Describe(r);
    }
}

std::string VersionString(const std::string &path, const char *key);

// The driver's version comes from its version resource, which carries the
// project's version: the one qelhost has; the machine from its headers.
// Each DLL the driver needs follows, with the file it is taken from.
// A file that cannot be read as an image exits with 3 and says why.
TEST(QelHostUsage, VersionShowsItsOwnAndTheDriversWithTheirMachines) {
    const std::string driver = BinFile("Tavrek.dll");
    if (!FileExists(driver))
        GTEST_SKIP() << driver << " is not built yet";
    const std::string &ownName = kOwnMachine, &otherName = kOtherMachine;
    const std::string scratch = Scratch();
    // A program of the build without a version resource; an image of the
    // other machine, without one too; a text; a folder; no file; a file
    // another process holds open for itself alone.
    const std::string bare = BinFile("qelhost_test.exe");
    const std::string otherFile = scratch + "\\version-other.dll";
    WriteBytes(otherFile, OtherMachineImage());
    const std::string textFile = scratch + "\\version-text.dll";
    WriteBytes(textFile, "this is text, not a program\r\n");
    const std::string absent = scratch + "\\version-absent.dll";
    const std::string inNoFolder = scratch + "\\version-no-folder\\Tavrek.dll";
    const std::string locked = scratch + "\\version-locked.dll";
    ASSERT_TRUE(CopyFileA(driver.c_str(), locked.c_str(), FALSE)) << ErrorText(GetLastError());
    HANDLE lock = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
    // What the system says of each, measured here.
    DWORD ignored;
    SetLastError(0xdeadbeef);
    ASSERT_EQ(GetFileVersionInfoSizeA(bare.c_str(), &ignored), 0u)
        << bare << " has a version resource";
    const DWORD bareError = GetLastError();
    SetLastError(0xdeadbeef);
    ASSERT_EQ(GetFileVersionInfoSizeA(otherFile.c_str(), &ignored), 0u);
    const DWORD otherError = GetLastError();
    auto openError = [](const std::string &path) {
        SetLastError(0xdeadbeef);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        return h == INVALID_HANDLE_VALUE ? error : 0;
    };
    const DWORD absentError = openError(absent), lockedError = openError(locked),
                noFolderError = openError(inNoFolder);
    ASSERT_NE(noFolderError, 0u);
    ASSERT_NE(absentError, 0u);
    ASSERT_NE(lockedError, 0u) << locked << " opens while held";

    // The file version is the version's number alone, also for a pre-release.
    const std::string number = std::to_string(TAVREK_VERSION_MAJOR) + "." +
                               std::to_string(TAVREK_VERSION_MINOR) + "." +
                               std::to_string(TAVREK_VERSION_PATCH) + ".0";
    const std::string tavrek = "driver '" + driver + "': Tavrek " QELHOST_VERSION ", " + ownName +
                               ", file version " + number + ", commit " TAVREK_COMMIT
                               " (COMPUTERLIST resource driver (" +
                               (kHost64 ? "64-bit" : "32-bit") + "))";
    // The stand-ins beside qelhost, which the driver's imports name.
    std::vector<std::string> standIns;
    for (const char *name : {"QelClient.dll", "QelCommon.dll", "QelComputerItem.dll"}) {
        const std::string file = BinFile(name);
        standIns.push_back(
            std::string(name) + " '" + file + "': " + VersionString(file, "ProductName") + " " +
            VersionString(file, "ProductVersion") + ", " + ownName + ", file version " + number +
            ", commit " + VersionString(file, "SourceCommit") + " (" +
            VersionString(file, "FileDescription") + ")");
    }
    struct Row {
        std::vector<std::string> args;
        DWORD exitCode;
        std::string line; // the driver's line on stdout, or the reason on stderr
        std::vector<std::string> needed = {}; // the lines of the DLLs it needs
    };
    const Row rows[] = {
        {{"--version"}, QELHOST_EXIT_OK, tavrek, standIns},
        {{"--VERSION", driver}, QELHOST_EXIT_OK, tavrek, standIns},
        {{"/version", bare},
         QELHOST_EXIT_OK,
         "driver '" + bare + "': " + ownName + ", no version resource (" +
             childprocess::ErrorLine(bareError, bare.c_str()) + ")"},
        {{"-v", otherFile},
         QELHOST_EXIT_OK,
         "driver '" + otherFile + "': " + otherName + ", no version resource (" +
             childprocess::ErrorLine(otherError, otherFile.c_str()) + ")"},
        {{"-V", absent},
         QELHOST_EXIT_NOT_LOADED,
         "qelhost: driver '" + absent +
             "' not found: " + childprocess::ErrorLine(absentError, absent.c_str())},
        {{"--version", inNoFolder},
         QELHOST_EXIT_NOT_LOADED,
         "qelhost: driver '" + inNoFolder +
             "' not found: " + childprocess::ErrorLine(noFolderError, inNoFolder.c_str())},
        {{"--version", locked},
         QELHOST_EXIT_NOT_LOADED,
         "qelhost: driver '" + locked +
             "' cannot be read: " + childprocess::ErrorLine(lockedError, locked.c_str())},
        {{"--version", textFile},
         QELHOST_EXIT_NOT_LOADED,
         "qelhost: driver '" + textFile + "' is not a Windows image (no MZ and PE signatures)"},
        {{"--version", scratch},
         QELHOST_EXIT_NOT_LOADED,
         "qelhost: driver '" + scratch + "' is a folder, not a Windows image"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("qelhost" + Joined(row.args));
        const RunResult r = RunHost(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(r.out);
        const std::string own = "qelhost " QELHOST_VERSION " (" + ownName + "), commit " TAVREK_COMMIT;
        if (row.exitCode == QELHOST_EXIT_OK) {
            std::vector<std::string> expected = {own, row.line};
            expected.insert(expected.end(), row.needed.begin(), row.needed.end());
            EXPECT_EQ(lines, expected) << Describe(r);
            EXPECT_EQ(r.err, "") << Describe(r);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{own}) << Describe(r);
            EXPECT_EQ(LinesWithoutCR(r.err), std::vector<std::string>{row.line}) << Describe(r);
        }
    }
    CloseHandle(lock);
}

// Each row also uses another command: every command must stop at a
// failed load with the error LoadLibraryA gives for that path, its
// inserts filled with the path, and say what the file is.
TEST(QelHostLoad, UnloadableDriverIsNamedWithTheSystemError) {
    const std::string scratch = Scratch();
    const std::string textFile = scratch + "\\not-a-driver.dll";
    WriteBytes(textFile, "this is text, not a program\r\n");
    // A DLL of the other machine than this build's.
    const std::string otherFile = scratch + "\\other-machine.dll";
    WriteBytes(otherFile, OtherMachineImage());
    const std::string &otherName = kOtherMachine, &ownName = kOwnMachine;
    // The section table cut short.
    const std::string damagedFile = scratch + "\\damaged.dll";
    pefiles::Layout imports;
    imports.imports = {"KERNEL32.dll"};
    WriteBytes(damagedFile, pefiles::Make(imports).substr(0, pefiles::SectionHeaderAt(false) + 8));

    struct Row {
        std::string path;
        std::vector<std::string> command;
        std::string what;
        std::vector<std::string> explanation;
        DWORD needs; // the error the row is about; 0: any
    };
    const Row rows[] = {
        {scratch + "\\no-such-driver.dll", {"name"}, "not found", {}, 0},
        // '?': a character the ANSI code page cannot show, as qelhost gets it.
        {scratch + "\\caf?.dll",
         {"name"},
         "not found",
         {"qelhost: DRIVER holds '?', which is what a character that the ANSI code page cannot "
          "show becomes in qelhost's arguments: the name may hold such characters; give its "
          "short name (dir /x shows it), or use a folder with an ANSI name"},
         0},
        {scratch, {"usage"}, "is a folder, not a DLL", {}, 0},
        {textFile,
         {"get-original", "-", scratch},
         "is not a loadable DLL",
         {"qelhost: it is not a Windows program file (no MZ and PE headers)"},
         ERROR_BAD_EXE_FORMAT},
        {otherFile,
         {"name"},
         "is not a loadable DLL",
         {"qelhost: it is a " + otherName + " DLL, and this qelhost.exe is " + ownName,
          "qelhost: load it with a " + otherName + " qelhost.exe"},
         ERROR_BAD_EXE_FORMAT},
        {damagedFile,
         {"NAME"},
         "is not a loadable DLL",
         {"qelhost: its PE headers point outside the file"},
         ERROR_BAD_EXE_FORMAT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        SetLastError(0xdeadbeef);
        HMODULE loaded = LoadLibraryA(row.path.c_str());
        const DWORD expected = GetLastError();
        ASSERT_EQ(loaded, nullptr) << "the test's own LoadLibraryA loaded " << row.path;
        ASSERT_NE(expected, 0u);
        ASSERT_NE(expected, 0xdeadbeefu);
        if (row.needs) {
            ASSERT_EQ(expected, row.needs) << ErrorText(expected);
        }

        std::vector<std::string> args = {row.path};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r);
        std::vector<std::string> lines = {"qelhost: driver '" + row.path + "' " + row.what + ": " +
                                          childprocess::ErrorLine(expected, row.path.c_str())};
        lines.insert(lines.end(), row.explanation.begin(), row.explanation.end());
        EXPECT_EQ(LinesWithoutCR(r.err), lines) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

TEST(QelHostLoad, DriverWithoutTheExportNamesIt) {
    // A stand-in of the family: a real DLL without any of the driver's exports.
    const std::string dll = BinFile("QelCommon.dll");
    if (!FileExists(dll))
        GTEST_SKIP() << "the stand-in " << dll << " is not built yet";
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(module, nullptr) << dll << ": " << ErrorText(GetLastError());
    SetLastError(0xdeadbeef);
    const FARPROC proc = GetProcAddress(module, "QelResGetName");
    const DWORD expected = GetLastError();
    FreeLibrary(module);
    ASSERT_EQ(proc, nullptr) << dll << " unexpectedly exports QelResGetName";

    struct Row {
        std::vector<std::string> command;
        const char *exportName;
    };
    const Row rows[] = {
        {{"name"}, "QelResGetName"},
        {{"usage"}, "QelResUsage"},
        {{"get-original", "-", Scratch()}, "QelResGetOriginal"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.exportName);
        std::vector<std::string> args = {dll};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_NOT_LOADED) << Describe(r);
        EXPECT_EQ(LinesWithoutCR(r.err),
                  std::vector<std::string>{"qelhost: driver '" + dll + "' has no export " +
                                           row.exportName + ": " +
                                           childprocess::ErrorLine(expected, row.exportName)})
            << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

// Tests with the real driver and the stand-ins it loads.
class QelHostDriver : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name :
             {"Tavrek.dll", "QelClient.dll", "QelCommon.dll", "QelComputerItem.dll"})
            if (!FileExists(BinFile(name)))
                GTEST_SKIP() << BinFile(name) << " is not built yet";
        driver = BinFile("Tavrek.dll");
        folder = Scratch() + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder.c_str(), nullptr);
        temp = folder + "\\tmp";
        CreateDirectoryA(temp.c_str(), nullptr);
        const std::string replica = folder + "\\replica";
        CreateDirectoryA(replica.c_str(), nullptr);
        CreateDirectoryA((replica + "\\COMPUTERLIST").c_str(), nullptr);
        WriteBytes(folder + "\\active.txt", "10.0.4.21 build-07\tALDER\r\n");
        WriteBytes(replica + "\\COMPUTERLIST\\ComputerList.txt",
                  "10.0.4.9 old\talder\r\n10.0.4.30 gone\tbirch\r\n");
        SetEnvironmentVariableA("QELSTUB_ACTIVE_FILE", (folder + "\\active.txt").c_str());
        SetEnvironmentVariableA("QELSTUB_REPLICA_ROOT", replica.c_str());
        SetEnvironmentVariableA("QELSTUB_LOG", (folder + "\\log.txt").c_str());
    }

    std::string driver;
    std::string folder;
    std::string temp;
};

// Commands in any letter case; a success shows the driver's output and
// one status line.
TEST_F(QelHostDriver, CommandsInAnyLetterCase) {
    struct Row {
        std::vector<std::string> command;
        std::vector<std::string> err;
    };
    const Row rows[] = {
        {{"name"}, {}},
        {{"NAME"}, {}},
        {{"Usage"}, {}},
        {{"get-original", "-", temp}, {"qelhost: get-original: 1"}},
        {{"GET-ORIGINAL", "-", temp, "all"}, {"qelhost: get-original: 1"}},
        {{"Get-Original", "-", temp, "Active"}, {"qelhost: get-original: 1"}},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {driver};
        args.insert(args.end(), row.command.begin(), row.command.end());
        SCOPED_TRACE("qelhost" + Joined(args));
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
        EXPECT_EQ(LinesWithoutCR(r.err), row.err) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(r.out);
        const std::string &command = row.command[0];
        if (command == "name" || command == "NAME") {
            EXPECT_EQ(lines, std::vector<std::string>{"COMPUTERLIST"}) << Describe(r);
        } else if (command == "Usage") {
            ASSERT_EQ(lines.size(), 3u) << Describe(r);
            EXPECT_TRUE(Contains(lines[0], "COMPUTERLIST")) << Describe(r);
        } else {
            // "-": the driver's two lines are all of stdout.
            ASSERT_EQ(lines.size(), 2u) << Describe(r);
            EXPECT_TRUE(StartsWithNoCase(lines[0], temp + "\\JOX")) << Describe(r);
            EXPECT_TRUE(FileExists(lines[0])) << lines[0];
            EXPECT_EQ(lines[1], "ComputerList.txt") << Describe(r);
        }
    }
}

TEST_F(QelHostDriver, ResponseFileGetsTheLinesAndStdoutStaysEmpty) {
    const std::string response = folder + "\\response.txt";
    const RunResult r = RunHost({driver, "get-original", response, temp});
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
    EXPECT_EQ(LinesWithoutCR(r.err), std::vector<std::string>{"qelhost: get-original: 1"})
        << Describe(r);
    const std::vector<std::string> lines = LinesWithoutCR(ReadBytes(response));
    ASSERT_EQ(lines.size(), 2u) << ReadBytes(response);
    EXPECT_TRUE(StartsWithNoCase(lines[0], temp + "\\JOX")) << lines[0];
    EXPECT_EQ(lines[1], "ComputerList.txt");
    const std::vector<std::string> list = LinesWithoutCR(ReadBytes(lines[0]));
    EXPECT_EQ(list, (std::vector<std::string>{"10.0.4.21 build-07\tALDER", "10.0.4.30 gone\tbirch"}))
        << ReadBytes(lines[0]);
}

// A string of a file's version resource, of its first translation; "" if
// it has none.
std::string VersionString(const std::string &path, const char *key) {
    DWORD ignored;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    std::vector<char> info(size ? size : 1);
    if (!size || !GetFileVersionInfoA(path.c_str(), 0, size, info.data()))
        return "";
    WORD *translation;
    UINT length;
    if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void **>(&translation), &length) ||
        length < 2 * sizeof(WORD))
        return "";
    char query[64];
    snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
             key);
    char *value;
    if (!VerQueryValueA(info.data(), query, reinterpret_cast<void **>(&value), &length))
        return "";
    return value;
}

// A driver named by a relative path is the file at that path: not the
// first file of its name along the DLL search path, which starts beside
// qelhost.exe, where the build's Tavrek.dll lies. The folder it is run
// from holds a Tavrek.dll that is no driver (a copy of a stand-in).
TEST_F(QelHostDriver, RelativePathLoadsTheFileItNamesAndNoOther) {
    const std::string here = folder + "\\here";
    CreateDirectoryA(here.c_str(), nullptr);
    const std::string stranger = here + "\\Tavrek.dll";
    const std::string standIn = BinFile("QelCommon.dll");
    ASSERT_TRUE(CopyFileA(standIn.c_str(), stranger.c_str(), FALSE)) << ErrorText(GetLastError());
    // What the system gives for that file and for a file that is not there.
    HMODULE module = LoadLibraryA(stranger.c_str());
    ASSERT_NE(module, nullptr) << stranger << ": " << ErrorText(GetLastError());
    SetLastError(0xdeadbeef);
    const FARPROC proc = GetProcAddress(module, "QelResGetName");
    const DWORD noExport = GetLastError();
    FreeLibrary(module);
    ASSERT_EQ(proc, nullptr);
    const std::string absent = here + "\\Absent.dll";
    SetLastError(0xdeadbeef);
    ASSERT_EQ(LoadLibraryA(absent.c_str()), nullptr);
    const DWORD notFound = GetLastError();
    // A copy named as a DLL that every process here has loaded: the system
    // may hand out its own module of that name for the full path (Wine
    // does), which is then not the file named.
    const std::string namesake = here + "\\msvcrt.dll";
    ASSERT_TRUE(CopyFileA(standIn.c_str(), namesake.c_str(), FALSE)) << ErrorText(GetLastError());
    module = LoadLibraryA(namesake.c_str());
    ASSERT_NE(module, nullptr) << namesake << ": " << ErrorText(GetLastError());
    char given[MAX_PATH];
    const DWORD givenLength = GetModuleFileNameA(module, given, sizeof given);
    FreeLibrary(module);
    ASSERT_GT(givenLength, 0u);
    const std::string namesakeLine =
        lstrcmpiA(given, namesake.c_str()) == 0
            ? "qelhost: driver '" + namesake + "' has no export QelResGetName: " +
                  childprocess::ErrorLine(noExport, "QelResGetName")
            : "qelhost: driver '" + namesake +
                  "' was not loaded: the system gave another file of its name, '" + given + "'";
    const std::string product = VersionString(stranger, "ProductName");
    ASSERT_NE(product, "") << stranger << " has no product name";
    ASSERT_NE(product, VersionString(driver, "ProductName"));

    struct Row {
        std::vector<std::string> args;
        DWORD exitCode;
        std::vector<std::string> out, err; // err: the lines; out: the first ones
    };
    const std::string noName = "qelhost: driver '" + stranger + "' has no export QelResGetName: " +
                               childprocess::ErrorLine(noExport, "QelResGetName");
    const Row rows[] = {
        {{".\\Tavrek.dll", "name"}, QELHOST_EXIT_NOT_LOADED, {}, {noName}},
        {{"Tavrek.dll", "NAME"}, QELHOST_EXIT_NOT_LOADED, {}, {noName}},
        {{".\\Tavrek.dll", "get-original", "-", temp},
         QELHOST_EXIT_NOT_LOADED,
         {},
         {"qelhost: driver '" + stranger + "' has no export QelResGetOriginal: " +
          childprocess::ErrorLine(noExport, "QelResGetOriginal")}},
        {{".\\msvcrt.dll", "name"}, QELHOST_EXIT_NOT_LOADED, {}, {namesakeLine}},
        {{".\\Absent.dll", "usage"},
         QELHOST_EXIT_NOT_LOADED,
         {},
         {"qelhost: driver '" + absent +
          "' not found: " + childprocess::ErrorLine(notFound, absent.c_str())}},
        {{"--version", ".\\Tavrek.dll"},
         QELHOST_EXIT_OK,
         {"qelhost " QELHOST_VERSION " (" + kOwnMachine + "), commit " TAVREK_COMMIT,
          "driver '" + stranger + "': " + product + " "},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("qelhost" + Joined(row.args) + ", run in " + here);
        const RunResult r = childprocess::Run(BinFile("qelhost.exe"), row.args, folder, here);
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r);
        EXPECT_EQ(LinesWithoutCR(r.err), row.err) << Describe(r);
        const std::vector<std::string> lines = LinesWithoutCR(r.out);
        ASSERT_EQ(lines.size(), row.out.size()) << Describe(r);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, row.out[i].size()), row.out[i]) << Describe(r);
    }
}

// The error GetTempFileNameA gives for the folder, as the driver's
// request makes it; it must fail.
DWORD TempFileError(const std::string &folder) {
    char path[MAX_PATH];
    SetLastError(0xdeadbeef);
    const UINT unique = GetTempFileNameA(folder.c_str(), "JOX", 0, path);
    const DWORD error = GetLastError();
    if (unique != 0) {
        scratch::Remove(path);
        ADD_FAILURE() << "GetTempFileNameA made " << path;
    }
    return error;
}

// The error of creating a file for writing at the path; it must fail.
DWORD CreateError(const std::string &path) {
    SetLastError(0xdeadbeef);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        scratch::Remove(path);
        ADD_FAILURE() << "CreateFileA made " << path;
    }
    return error;
}

// A failed request: the status with the driver's last-error value, the
// arguments as qelhost received them, and what to change.
TEST_F(QelHostDriver, FailedRequestEchoesItsArgumentsAndSaysWhatIsWrong) {
    const std::string missing = folder + "\\no-such-folder";
    // Typed as "...\tmp\" the C runtime gives ...\tmp" (the quote kept).
    const std::string quoted = temp + "\"";
    const std::string lostResponse = missing + "\\response.txt";
    const std::string header = "qelhost: the request's arguments, as qelhost received them:";
    const std::string toStdout = "qelhost:   RESPONSE   '-' (standard output)";
    auto folderLine = [](const std::string &f) { return "qelhost:   TEMPFOLDER '" + f + "'"; };
    auto modeLine = [](const std::string &m) { return "qelhost:   MODE       '" + m + "'"; };
    auto notCreated = [](const std::string &why) {
        return "qelhost: TEMPFOLDER " + why + ": the driver cannot create its temporary file there";
    };
    const std::string response = folder + "\\response.txt";
    const std::string aFile = folder + "\\a-file.txt";
    WriteBytes(aFile, "");
    // Longer than the 246 characters a temporary folder may have: the
    // driver refuses it before GetTempFileNameA, with 206.
    std::string tooLong = folder + "\\long";
    tooLong += "\\" + std::string(250 - tooLong.size() - 1, 'd');
    // Folders at that bound, made or not.
    auto ofLength = [this](size_t length, bool made) {
        std::string base = folder + (made ? "\\made" : "\\absent") + std::to_string(length);
        if (made)
            CreateDirectoryA(base.c_str(), nullptr);
        std::string path = base + "\\" + std::string(length - base.size() - 1, 'd');
        if (made) {
            EXPECT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
        }
        return path;
    };
    const std::string made245 = ofLength(245, true), made246 = ofLength(246, true),
                      made247 = ofLength(247, true), absent245 = ofLength(245, false),
                      absent246 = ofLength(246, false), absent247 = ofLength(247, false);
    const std::string aFolder = folder + "\\a-folder";
    CreateDirectoryA(aFolder.c_str(), nullptr);
    // A name with a character outside the ANSI code page, as qelhost gets
    // it.
    const std::string unshown = folder + "\\caf?";
    const std::string unshownNote =
        "qelhost: TEMPFOLDER holds '?', which is what a character that the ANSI code page "
        "cannot show becomes in qelhost's arguments: the name may hold such characters; give "
        "its short name (dir /x shows it), or use a folder with an ANSI name";
    auto responseLine = [](const std::string &r) { return "qelhost:   RESPONSE   '" + r + "'"; };
    const std::string lostResponseNote = "qelhost: RESPONSE is in a folder that does not exist: "
                                         "the driver cannot create its response file there";
    // What the driver takes, by its own usage text: qelhost knows none of
    // its words.
    auto refused = [this](std::vector<std::string> lines) {
        for (const std::string &line : hostrun::RefusedArgumentsHint(driver))
            lines.push_back(line);
        return lines;
    };
    struct Row {
        const char *what;
        std::vector<std::string> request; // after "get-original"
        DWORD error;
        std::vector<std::string> detail; // after the status line
    };
    const Row rows[] = {
        {"a mode of neither word",
         {"-", temp, "SOME"},
         ERROR_INVALID_PARAMETER,
         refused({header, toStdout, folderLine(temp), modeLine("SOME")})},
        {"an empty mode",
         {"-", temp, ""},
         ERROR_INVALID_PARAMETER,
         refused({header, toStdout, folderLine(temp), modeLine("")})},
        {"a folder that does not exist",
         {"-", missing},
         TempFileError(missing),
         {header, toStdout, folderLine(missing), notCreated("does not exist")}},
        {"a folder that does not exist, with a response file",
         {response, missing},
         TempFileError(missing),
         {header, "qelhost:   RESPONSE   '" + response + "'", folderLine(missing),
          notCreated("does not exist")}},
        {"a file for the folder",
         {"-", aFile},
         TempFileError(aFile),
         {header, toStdout, folderLine(aFile), notCreated("is not a folder")}},
        {"a folder longer than 246 characters",
         {"-", tooLong},
         ERROR_FILENAME_EXCED_RANGE,
         {header, toStdout, folderLine(tooLong),
          notCreated("has 250 characters, more than the 246 a temporary folder may have")}},
        {"a folder with a quote at its end",
         {"-", quoted},
         TempFileError(quoted),
         {header, toStdout, folderLine(quoted),
          "qelhost: TEMPFOLDER ends with a double quote: typed as \"" + temp +
              "\\\" the backslash before the closing quote kept the quote; type \"" + temp +
              "\" or \"" + temp + "\\\\\"",
          notCreated("does not exist")}},
        {"a response file in a folder that does not exist",
         {lostResponse, temp, "all"},
         CreateError(lostResponse),
         {header, responseLine(lostResponse), folderLine(temp), modeLine("all"), lostResponseNote}},
        {"a response file in a folder of a name with '?'",
         {unshown + "\\response.txt", temp},
         CreateError(unshown + "\\response.txt"),
         {header, responseLine(unshown + "\\response.txt"), folderLine(temp), lostResponseNote,
          "qelhost: RESPONSE" + unshownNote.substr(sizeof "qelhost: TEMPFOLDER" - 1)}},
        {"a folder for the response file",
         {aFolder, temp},
         CreateError(aFolder),
         {header, responseLine(aFolder), folderLine(temp),
          "qelhost: RESPONSE is a folder: the driver cannot open it as its response file"}},
        {"an empty response file name",
         {"", temp},
         CreateError(""),
         {header, responseLine(""), folderLine(temp),
          "qelhost: RESPONSE is empty: the driver cannot open it as its response file; give a "
          "file name, or - for standard output"}},
        {"a folder of a name with '?' that does not exist",
         {"-", unshown},
         TempFileError(unshown),
         {header, toStdout, folderLine(unshown), notCreated("does not exist"), unshownNote}},
        // The bound of the length: 246 characters are taken.
        {"a folder of 245 characters", {response, made245}, 0, {}},
        {"a folder of 246 characters", {response, made246}, 0, {}},
        {"a folder of 247 characters",
         {"-", made247},
         ERROR_FILENAME_EXCED_RANGE,
         {header, toStdout, folderLine(made247),
          notCreated("has 247 characters, more than the 246 a temporary folder may have")}},
        {"no folder of 245 characters",
         {"-", absent245},
         TempFileError(absent245),
         {header, toStdout, folderLine(absent245), notCreated("does not exist")}},
        {"no folder of 246 characters",
         {"-", absent246},
         TempFileError(absent246),
         {header, toStdout, folderLine(absent246), notCreated("does not exist")}},
        {"no folder of 247 characters",
         {"-", absent247},
         ERROR_FILENAME_EXCED_RANGE,
         {header, toStdout, folderLine(absent247),
          notCreated("has 247 characters, more than the 246 a temporary folder may have")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {driver, "get-original"};
        args.insert(args.end(), row.request.begin(), row.request.end());
        const RunResult r = RunHost(args);
        // Error 0: a folder the request takes.
        if (row.error == 0) {
            EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
            EXPECT_EQ(LinesWithoutCR(r.err), std::vector<std::string>{"qelhost: get-original: 1"})
                << Describe(r);
            EXPECT_EQ(LinesWithoutCR(ReadBytes(row.request[0])).size(), 2u) << row.request[0];
            EXPECT_EQ(r.out, "") << Describe(r);
            continue;
        }
        EXPECT_EQ(r.exitCode, QELHOST_EXIT_REQUEST_FAILED) << Describe(r);
        std::vector<std::string> lines = {"qelhost: get-original: 0, " +
                                          childprocess::ErrorLine(row.error, nullptr)};
        lines.insert(lines.end(), row.detail.begin(), row.detail.end());
        EXPECT_EQ(LinesWithoutCR(r.err), lines) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

// A temporary folder where no new file can be made, from the fixtures:
// the request fails as one without its temporary file, and qelhost says
// why, and what to do.
void ExpectTempFolderNote(const std::string &driver, const std::string &folder, DWORD error,
                          const std::string &note) {
    SCOPED_TRACE(folder);
    const RunResult r = RunHost({driver, "get-original", "-", folder});
    EXPECT_EQ(r.exitCode, QELHOST_EXIT_REQUEST_FAILED) << Describe(r);
    const std::vector<std::string> lines = {
        "qelhost: get-original: 0, " + childprocess::ErrorLine(error, nullptr),
        "qelhost: the request's arguments, as qelhost received them:",
        "qelhost:   RESPONSE   '-' (standard output)", "qelhost:   TEMPFOLDER '" + folder + "'",
        note};
    EXPECT_EQ(LinesWithoutCR(r.err), lines) << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
}

TEST_F(QelHostDriver, ReadOnlyTempFolderIsNamed) {
    DWORD error = 0;
    const std::string disk = takenfolders::ReadOnlyDiskAndError(&error);
    if (disk.empty())
        return;
    ExpectTempFolderNote(driver, disk, error,
                         "qelhost: TEMPFOLDER cannot be written, a read-only disk or a folder "
                         "where no file may be created: the driver cannot create its temporary "
                         "file there");
}

TEST_F(QelHostDriver, TempFolderWithEveryNameTakenIsNamedWithWhatToDo) {
    std::string why;
    const std::string lists = takenfolders::TakenNames("lists", &why);
    if (lists.empty())
        TAVREK_SKIP_OR_FAIL("no folders of taken names: " << why);
    const DWORD taken = takenfolders::CreateNewError(lists + "\\JOX1.tmp");
    ASSERT_NE(taken, 0u);
    ExpectTempFolderNote(driver, lists, taken,
                         "qelhost: TEMPFOLDER holds 65535 of the 65535 names the driver may give "
                         "its temporary file, JOX1.tmp to JOXffff.tmp: the driver cannot create "
                         "its temporary file there; remove the files the host has used");
}

} // namespace
