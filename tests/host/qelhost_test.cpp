// qelhost.exe run as a child process: exit codes, what lands on stdout
// and stderr, and the reasons it gives when a driver cannot be used.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace {

using childprocess::Contains;
using childprocess::Describe;
using childprocess::ErrorText;
using childprocess::RunResult;
using testfiles::LinesWithoutCR;
using testfiles::ReadBytes;

// Every program of the build sits next to this test program.
std::string BinFile(const char *name) {
    return testfiles::ProgramFolder() + "\\" + name;
}

bool FileExists(const std::string &path) {
    // A folder counts as absent, so a directory that happens to bear a program's name does not
    // pass for the file. A failed query sets every attribute bit, hence the separate test against
    // INVALID_FILE_ATTRIBUTES.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// One scratch folder per test program, removed at the end.
std::string ScratchFolder() {
    // The first call builds the name and creates the folder; later calls return the same string.
    // The process ID keeps two test programs running at once apart, and GetTempPathA's result
    // already ends in a backslash, so none is added.
    static std::string folder;
    if (folder.empty()) {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        folder = std::string(temp) + "qelhost-test-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    return folder;
}

// ASSERT_TRUE needs a function returning void, and it leaves just this helper: after a failed
// write the test is marked as failed, but its caller runs on.
void WriteFile(const std::string &path, const std::string &text) {
    ASSERT_TRUE(testfiles::TryWriteBytes(path, text)) << path;
}

RunResult RunHost(const std::vector<std::string> &args) {
    return childprocess::Run(BinFile("qelhost.exe"), args, ScratchFolder());
}

// Compares the first prefix.size() characters, ignoring case, as Windows paths may differ in case
// and still name the same file. The length check comes first so that CompareStringA is never told
// to read past the end of a shorter text.
bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str(),
                          static_cast<int>(prefix.size()), prefix.c_str(),
                          static_cast<int>(prefix.size())) == CSTR_EQUAL;
}

// TearDown runs once, after the last test, so files that a child left in the scratch folder stay
// available to the checks until then.
class ScratchCleanup : public ::testing::Environment {
    void TearDown() override { testfiles::RemoveTree(ScratchFolder()); }
};
// The constant exists for its initializer, which registers the environment before main starts
// running the tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto *const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

TEST(QelHostUsage, BadUsageExitsWithTwoAndShowsUsage) {
    struct Row {
        std::vector<std::string> args;
        const char *reason;
    };
    // A driver path that does not exist: the arguments must be judged
    // before anything is loaded.
    const std::string drv = ScratchFolder() + "\\absent.dll";
    // The rows pin both ends of the argument count: get-original with no or one argument is
    // refused, and so is one with four, since it takes two and an optional mode. "NAME" is an
    // unknown command because commands are matched by case.
    const Row rows[] = {
        {{}, "missing driver or command"},
        {{drv}, "missing driver or command"},
        {{"--bogus"}, "unknown option --bogus"},
        {{drv, "frob"}, "unknown command frob"},
        {{drv, "NAME"}, "unknown command NAME"},
        {{drv, "name", "extra"}, "wrong number of arguments for name"},
        {{drv, "usage", "extra"}, "wrong number of arguments for usage"},
        {{drv, "get-original"}, "wrong number of arguments for get-original"},
        {{drv, "get-original", "-"}, "wrong number of arguments for get-original"},
        {{drv, "get-original", "-", "tmp", "ALL", "extra"},
         "wrong number of arguments for get-original"},
    };
    for (const Row &row : rows) {
        // The arguments are joined for the trace, so a failure shows the command line of its row,
        // such as "qelhost --bogus".
        std::string shown;
        for (const std::string &a : row.args)
            shown += " " + a;
        SCOPED_TRACE("qelhost" + shown);
        const RunResult r = RunHost(row.args);
        EXPECT_EQ(r.exitCode, 2u) << Describe(r);
        EXPECT_TRUE(Contains(r.err, row.reason)) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "qelhost DRIVER.dll get-original RESPONSE|- TEMPFOLDER")) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

TEST(QelHostUsage, HelpListsEveryCommand) {
    const RunResult r = RunHost({"--help"});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    for (const char *part : {"DRIVER.dll name", "DRIVER.dll usage",
                             "DRIVER.dll get-original RESPONSE|- TEMPFOLDER [MODE]", "--version"})
        EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << Describe(r);
    EXPECT_EQ(r.err, "") << Describe(r);
}

TEST(QelHostUsage, VersionIsTheProjectVersion) {
    const RunResult r = RunHost({"--version"});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    // QELHOST_VERSION is a string literal that the compiler joins to "qelhost ". Comparing the
    // whole list of lines also fails on any extra line of output.
    EXPECT_EQ(LinesWithoutCR(r.out), std::vector<std::string>{"qelhost " QELHOST_VERSION})
        << Describe(r);
}

// Each row also uses another command: every command must stop at a
// failed load with the error LoadLibraryA gives for that path.
TEST(QelHostLoad, UnloadableDriverIsNamedWithTheSystemError) {
    const std::string scratch = ScratchFolder();
    const std::string textFile = scratch + "\\not-a-driver.dll";
    WriteFile(textFile, "this is text, not a program\r\n");
    struct Row {
        std::string path;
        std::vector<std::string> command;
        const char *what;
    };
    // Three ways for a load to fail: nothing at the path, a folder at the path, and a file that
    // exists but is no program image. Each has its own wording, checked apart from the system's
    // error text.
    const Row rows[] = {
        {scratch + "\\no-such-driver.dll", {"name"}, "not found"},
        {scratch, {"usage"}, "is a folder, not a DLL"},
        {textFile, {"get-original", "-", scratch}, "is not a loadable DLL"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // Clearing the value first means that a nonzero code read below comes from this
        // LoadLibraryA. It is read straight after the call, before an assertion or another system
        // call can change it.
        SetLastError(0);
        HMODULE loaded = LoadLibraryA(row.path.c_str());
        const DWORD expected = GetLastError();
        ASSERT_EQ(loaded, nullptr) << "the test's own LoadLibraryA loaded " << row.path;
        ASSERT_NE(expected, 0u);

        std::vector<std::string> args = {row.path};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.exitCode, 1u) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "'" + row.path + "' " + row.what)) << Describe(r);
        EXPECT_TRUE(Contains(r.err, ErrorText(expected))) << ErrorText(expected) << "\n"
                                                          << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

TEST(QelHostLoad, DriverWithoutTheExportNamesIt) {
    // A stand-in of the family: a real DLL without any of the driver's exports.
    const std::string dll = BinFile("QelCommon.dll");
    if (!FileExists(dll))
        GTEST_SKIP() << "the stand-in " << dll << " is not built yet";
    // The test makes the failing lookup itself to learn which error text qelhost should show. The
    // code is saved before FreeLibrary, which may overwrite it; proc is afterwards just compared
    // with null, never called.
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(module, nullptr) << dll << ": " << ErrorText(GetLastError());
    SetLastError(0);
    const FARPROC proc = GetProcAddress(module, "QelResGetName");
    const DWORD expected = GetLastError();
    FreeLibrary(module);
    ASSERT_EQ(proc, nullptr) << dll << " unexpectedly exports QelResGetName";

    struct Row {
        std::vector<std::string> command;
        const char *exportName;
    };
    // One expected error serves all three rows, because GetProcAddress reports a missing export
    // with the same code whatever the name is.
    const Row rows[] = {
        {{"name"}, "QelResGetName"},
        {{"usage"}, "QelResUsage"},
        {{"get-original", "-", ScratchFolder()}, "QelResGetOriginal"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.exportName);
        std::vector<std::string> args = {dll};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.exitCode, 1u) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "'" + dll + "' has no export " + row.exportName))
            << Describe(r);
        EXPECT_TRUE(Contains(r.err, ErrorText(expected))) << ErrorText(expected) << "\n"
                                                          << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
    }
}

// Tests with the real driver and the stand-ins it loads.
class QelHostDriver : public ::testing::Test {
protected:
    // Runs before each test of the fixture. GTEST_SKIP returns from SetUp and keeps the test body
    // from running, so a build without one of these DLLs reports skips, not failures, and the
    // paths below stay empty.
    void SetUp() override {
        for (const char *name : {"Tavrek.dll", "QelClient.dll", "QelCommon.dll",
                                 "QelComputerItem.dll"})
            if (!FileExists(BinFile(name)))
                GTEST_SKIP() << BinFile(name) << " is not built yet";
        driver = BinFile("Tavrek.dll");
        // The running test's name gives each test a folder of its own, so one test's lists,
        // response and temporary files cannot affect another's.
        folder = ScratchFolder() + "\\" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder.c_str(), nullptr);
        temp = folder + "\\tmp";
        CreateDirectoryA(temp.c_str(), nullptr);
        const std::string replica = folder + "\\replica";
        CreateDirectoryA(replica.c_str(), nullptr);
        CreateDirectoryA((replica + "\\COMPUTERLIST").c_str(), nullptr);
        // ALDER is in both lists, with different case and address, while birch is in the replica's
        // list alone. A merge therefore shows which entry wins for a shared name and whether an
        // entry that is not active survives.
        WriteFile(folder + "\\active.txt", "10.0.4.21 build-07\tALDER\r\n");
        WriteFile(replica + "\\COMPUTERLIST\\ComputerList.txt",
                  "10.0.4.9 old\talder\r\n10.0.4.30 gone\tbirch\r\n");
        // These paths change with the test's folder, so they must be set before RunHost starts the
        // child, which gets them through its environment.
        SetEnvironmentVariableA("QELSTUB_ACTIVE_FILE", (folder + "\\active.txt").c_str());
        SetEnvironmentVariableA("QELSTUB_REPLICA_ROOT", replica.c_str());
        SetEnvironmentVariableA("QELSTUB_LOG", (folder + "\\log.txt").c_str());
    }

    std::string driver;
    std::string folder;
    // Passed to get-original as TEMPFOLDER; it has to exist, as the driver creates its temporary
    // file in it.
    std::string temp;
};

TEST_F(QelHostDriver, NameIsPrintedOnStdout) {
    const RunResult r = RunHost({driver, "name"});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    EXPECT_EQ(LinesWithoutCR(r.out), std::vector<std::string>{"COMPUTERLIST"}) << Describe(r);
    EXPECT_EQ(r.err, "") << Describe(r);
}

TEST_F(QelHostDriver, UsageTextIsPrintedWhole) {
    const RunResult r = RunHost({driver, "usage"});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    const std::vector<std::string> lines = LinesWithoutCR(r.out);
    // Fatal, because lines[0] is read next and would be out of range on empty output.
    ASSERT_EQ(lines.size(), 3u) << Describe(r);
    EXPECT_TRUE(Contains(lines[0], "COMPUTERLIST")) << Describe(r);
    EXPECT_EQ(r.err, "") << Describe(r);
}

// "-": the driver's two lines are all of stdout, the status is on stderr.
TEST_F(QelHostDriver, ResponseOnStdoutCarriesOnlyTheDriversLines) {
    const RunResult r = RunHost({driver, "get-original", "-", temp});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    const std::vector<std::string> lines = LinesWithoutCR(r.out);
    ASSERT_EQ(lines.size(), 2u) << Describe(r);
    // Just the folder and the JOX prefix are compared: the rest of a temporary file's name varies
    // from run to run.
    EXPECT_TRUE(StartsWithNoCase(lines[0], temp + "\\JOX")) << Describe(r);
    // The file must outlive the child process, since its path is the result handed to the caller.
    EXPECT_TRUE(FileExists(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "ComputerList.txt") << Describe(r);
    EXPECT_EQ(LinesWithoutCR(r.err), std::vector<std::string>{"get-original: 1"})
        << Describe(r);
}

TEST_F(QelHostDriver, ResponseFileGetsTheLinesAndStdoutStaysEmpty) {
    const std::string response = folder + "\\response.txt";
    const RunResult r = RunHost({driver, "get-original", response, temp});
    EXPECT_EQ(r.exitCode, 0u) << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
    const std::vector<std::string> lines = LinesWithoutCR(ReadBytes(response));
    ASSERT_EQ(lines.size(), 2u) << ReadBytes(response);
    EXPECT_TRUE(StartsWithNoCase(lines[0], temp + "\\JOX")) << lines[0];
    EXPECT_EQ(lines[1], "ComputerList.txt");
    const std::vector<std::string> list = LinesWithoutCR(ReadBytes(lines[0]));
    EXPECT_EQ(list, (std::vector<std::string>{"10.0.4.21 build-07\tALDER", "10.0.4.30 gone\tbirch"}))
        << ReadBytes(lines[0]);
}

// The mode reaches the driver as argv[3]: it accepts ALL and ACTIVE and
// refuses anything else.
TEST_F(QelHostDriver, ModeIsPassedOn) {
    struct Row {
        const char *mode;
        DWORD exitCode;
    };
    // An accepted mode yields the two response lines; SOME makes the driver return 0 with
    // ERROR_INVALID_PARAMETER, which qelhost turns into exit code 1.
    const Row rows[] = {{"ALL", 0}, {"ACTIVE", 0}, {"SOME", 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        const RunResult r = RunHost({driver, "get-original", "-", temp, row.mode});
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r);
        if (row.exitCode == 0)
            EXPECT_EQ(LinesWithoutCR(r.out).size(), 2u) << Describe(r);
        else
            EXPECT_TRUE(Contains(r.err, "get-original: 0, " + ErrorText(ERROR_INVALID_PARAMETER)))
                << Describe(r);
    }
}

// A failure shows the driver's last-error value: here the one the
// system gives for a temporary file in a folder that does not exist.
TEST_F(QelHostDriver, FailureShowsTheDriversLastError) {
    const std::string missing = folder + "\\no-such-folder";
    char path[MAX_PATH];
    SetLastError(0);
    // The same call with the same prefix, made here to learn the expected code. The path is
    // streamed just when the assertion fails, that is when the call succeeded and filled it in.
    ASSERT_EQ(GetTempFileNameA(missing.c_str(), "JOX", 0, path), 0u) << path;
    const DWORD expected = GetLastError();

    const RunResult r = RunHost({driver, "get-original", "-", missing});
    EXPECT_EQ(r.exitCode, 1u) << Describe(r);
    // Comparing all of stderr shows that the status and the error text share one line and that
    // nothing else is printed.
    EXPECT_EQ(LinesWithoutCR(r.err),
              std::vector<std::string>{"get-original: 0, " + ErrorText(expected)})
        << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
}

} // namespace
