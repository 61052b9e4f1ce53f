// qelhost.exe, run as a child process, against drivers that cannot be
// loaded for reasons other than a missing file, and against drivers whose
// exports misbehave (HostileDriver.dll): a clear message and the right
// exit status each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RunResult {
    DWORD exitCode;
    std::string out;
    std::string err;
};

std::string BinFolder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/"));
}

std::string BinFile(const char *name) {
    return BinFolder() + "\\" + name;
}

std::string SystemMessage(DWORD error) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    return std::string(text, n);
}

std::string ErrorText(DWORD error) {
    return "error " + std::to_string(error) + ": " + SystemMessage(error);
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

void RemoveTree(const std::string &folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

class ScratchCleanup : public ::testing::Environment {
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed())
            RemoveTree(Scratch());
    }
};
const auto *const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::string ReadAll(const std::string &path) {
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0)
        text.append(chunk, n);
    CloseHandle(file);
    return text;
}

// Quoted so that the child's C runtime gives back each argument as is.
std::string Quote(const std::string &arg) {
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

HANDLE Inheritable(const std::string &path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The host program `exe` with `args`; its output through files, so a
// chatty child never blocks on a pipe.
RunResult RunHost(const std::string &exe, const std::vector<std::string> &args) {
    RunResult result = {~0u, "", ""};
    std::string line = Quote(exe);
    for (const std::string &arg : args)
        line += " " + Quote(arg);
    const std::string outPath = Scratch() + "\\stdout.txt";
    const std::string errPath = Scratch() + "\\stderr.txt";
    HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    const BOOL started = CreateProcessA(exe.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    const DWORD startError = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        ADD_FAILURE() << "cannot start " << exe << ": " << ErrorText(startError);
        return result;
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << "qelhost did not finish within 60 s: " << line;
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

std::string Describe(const RunResult &r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout:\n" + r.out.substr(0, 400) +
           "\n--- stderr:\n" + r.err;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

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
        EXPECT_EQ(r.exitCode, 1u) << Describe(r);
        EXPECT_TRUE(Contains(r.err, "qelhost: driver '" + row.path + "' " + row.what + ": " +
                                        ErrorText(expected)))
            << ErrorText(expected) << "\n" << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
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
    EXPECT_EQ(r.exitCode, 1u) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "qelhost: driver '" + driver +
                                    "' cannot be loaded, a DLL it needs is missing: " +
                                    ErrorText(expected)))
        << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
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
        EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r);
        EXPECT_EQ(r.out.size(), row.out.size()) << Describe(r);
        EXPECT_TRUE(r.out == row.out) << Describe(r);
        if (row.err.empty())
            EXPECT_EQ(r.err, "") << Describe(r);
        else
            EXPECT_TRUE(Contains(r.err, row.err)) << row.err << "\n" << Describe(r);
    }
}

} // namespace
