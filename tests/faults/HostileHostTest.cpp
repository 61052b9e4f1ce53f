// qelhost.exe, run as a child process, against drivers that cannot be
// loaded for reasons other than a missing file, and against drivers whose
// exports misbehave (HostileDriver.dll): a clear message and the right
// exit status each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace {

using childprocess::Contains;
using childprocess::Describe;
using childprocess::ErrorText;
using childprocess::RunResult;

std::string BinFile(const char *name) {
    return testfiles::ProgramFolder() + "\\" + name;
}

std::string Scratch() {
    static std::string folder;
    if (folder.empty()) {
        char cwd[MAX_PATH];
        GetCurrentDirectoryA(sizeof cwd, cwd);
        // One per process: two runs at once share nothing.
        folder = std::string(cwd) + "\\hostile-host-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    return folder;
}

class ScratchCleanup : public ::testing::Environment {
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed())
            testfiles::RemoveTree(Scratch());
    }
};
const auto *const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

RunResult RunHost(const std::string &exe, const std::vector<std::string> &args) {
    return childprocess::Run(exe, args, Scratch());
}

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

TEST(HostileHost, DriverThatCannotBeLoadedIsNamedWithTheReason) {
    struct Row {
        std::string path;
        const char *mode;
        const char *what;
    };
    const Row rows[] = {
        {BinFile("NeedsAbsent.dll"), "", "cannot be loaded, a DLL it needs is missing"},
        {BinFile("HostileDriver.dll"), "init-fails", "is not a loadable DLL"},
        {"", "", "not found"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("'" + row.path + "' " + row.mode);
        Mode mode(row.mode);
        const DWORD expected = LoadError(row.path);
        ASSERT_NE(expected, 0u);
        ASSERT_NE(expected, 0xdeadbeefu);
        const RunResult r = RunHost(BinFile("qelhost.exe"), {row.path, "name"});
        EXPECT_EQ(r.exitCode, 1u) << Describe(r, kStdoutShown);
        EXPECT_TRUE(Contains(r.err, "qelhost: driver '" + row.path + "' " + row.what + ": " +
                                        ErrorText(expected)))
            << ErrorText(expected) << "\n" << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out, "") << Describe(r, kStdoutShown);
    }
}

// A host set up with the driver but without the family's DLLs beside it.
TEST(HostileHost, DriverWithoutTheFamilyIsAMissingDependency) {
    const std::string alone = Scratch() + "\\alone";
    CreateDirectoryA(alone.c_str(), nullptr);
    for (const char *name : {"qelhost.exe", "Tavrek.dll"})
        ASSERT_TRUE(CopyFileA(BinFile(name).c_str(), (alone + "\\" + name).c_str(), FALSE))
            << name << ": " << ErrorText(GetLastError());
    const DWORD expected = LoadError(BinFile("NeedsAbsent.dll"));
    const std::string driver = alone + "\\Tavrek.dll";
    const RunResult r = RunHost(alone + "\\qelhost.exe", {driver, "get-original", "-", alone});
    EXPECT_EQ(r.exitCode, 1u) << Describe(r, kStdoutShown);
    EXPECT_TRUE(Contains(r.err, "qelhost: driver '" + driver +
                                    "' cannot be loaded, a DLL it needs is missing: " +
                                    ErrorText(expected)))
        << Describe(r, kStdoutShown);
    EXPECT_EQ(r.out, "") << Describe(r, kStdoutShown);
}

TEST(HostileHost, ExportsThatMisbehaveAreReported) {
    const std::string driver = BinFile("HostileDriver.dll");
    const std::string unterminated = std::string(4095, 'U') + "\r\n";
    struct Row {
        const char *mode;
        std::vector<std::string> command;
        DWORD exitCode;
        std::string out; // exactly
        std::string err; // contained
    };
    const Row rows[] = {
        {"null-name", {"name"}, 1, "", "qelhost: QelResGetName returned no name"},
        {"usage-zero", {"usage"}, 1, "", "qelhost: QelResUsage returned 0"},
        // The host ends the text inside its buffer, never past it.
        {"usage-unterminated", {"usage"}, 0, unterminated, ""},
        {"original-zero-no-error", {"get-original", "-", Scratch()}, 1, "",
         "get-original: 0, " + ErrorText(0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        Mode mode(row.mode);
        std::vector<std::string> args = {driver};
        args.insert(args.end(), row.command.begin(), row.command.end());
        const RunResult r = RunHost(BinFile("qelhost.exe"), args);
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r, kStdoutShown);
        EXPECT_EQ(r.out.size(), row.out.size()) << Describe(r, kStdoutShown);
        EXPECT_TRUE(r.out == row.out) << Describe(r, kStdoutShown);
        if (row.err.empty())
            EXPECT_EQ(r.err, "") << Describe(r, kStdoutShown);
        else
            EXPECT_TRUE(Contains(r.err, row.err)) << row.err << "\n" << Describe(r, kStdoutShown);
    }
}

} // namespace
