// The stack protector and the fortified string calls of the shipped
// binaries, in a driver built the same way (StackOverrun.dll) that
// overruns a 16-byte buffer on its stack, or a static one with memcpy:
// under qelhost, each overrun ends the process at once with
// STATUS_STACK_BUFFER_OVERRUN; the same driver built without the
// hardening runs on past the overrun on its stack (past the static one,
// it may do anything, and is not tried).

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "HostRun.h"
#include "TestFiles.h"

namespace {

using childprocess::Describe;
using childprocess::RunResult;
using hostrun::BinFile;

TEST(StackGuard, AnOverrunEndsTheProcessWithStackBufferOverrun) {
    const std::string fits(15, 'f'), overruns(300, 'A');
    struct Row {
        const char *what;
        const char *driver;
        std::string folder;
        const char *mode; // none: the copy on the stack
        bool stopped;     // ended by the hardening with its status
    };
    const Row rows[] = {
        {"hardened, a folder that fits", "StackOverrun.dll", fits, nullptr, false},
        {"hardened, a folder that fits, by memcpy", "StackOverrun.dll", fits, "memcpy", false},
        {"hardened, overrun on the stack", "StackOverrun.dll", overruns, nullptr, true},
        {"hardened, overrun by memcpy", "StackOverrun.dll", overruns, "memcpy", true},
        {"not hardened, overrun on the stack", "StackOverrunBare.dll", overruns, nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {BinFile(row.driver), "get-original", "-", row.folder};
        if (row.mode)
            args.push_back(row.mode);
        const RunResult r = hostrun::RunHost(args);
        const bool fitting = row.folder.size() < 16;
        if (row.stopped) {
            EXPECT_EQ(r.exitCode, (DWORD)STATUS_STACK_BUFFER_OVERRUN) << Describe(r);
        } else if (fitting) {
            EXPECT_EQ(r.exitCode, QELHOST_EXIT_OK) << Describe(r);
        } else {
            // Past the overrun: a crash, or on with what it overwrote.
            EXPECT_NE(r.exitCode, (DWORD)STATUS_STACK_BUFFER_OVERRUN) << Describe(r);
        }
        // Stopped at once: qelhost never got the request's result.
        if (row.stopped || fitting) {
            const bool reported = r.err.find("qelhost: get-original: ") != std::string::npos;
            EXPECT_EQ(reported, fitting) << Describe(r);
        }
    }
}

// The guard the module's entry left is not the value it starts with.
TEST(StackGuard, TheEntrySeedsTheGuard) {
    const std::string dll = BinFile("StackOverrun.dll");
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(module, nullptr) << dll << ": " << childprocess::ErrorText(GetLastError());
    typedef UINT_PTR(__cdecl * GuardFn)(void);
    const auto guard = reinterpret_cast<GuardFn>(GetProcAddress(module, "StackOverrunGuard"));
    ASSERT_NE(guard, nullptr);
    const UINT_PTR seeded = guard();
    FreeLibrary(module);
    const UINT_PTR unseeded = sizeof(void *) == 8 ? (UINT_PTR)0x00002B992DDFA232ull : 0xBB40E64Eu;
    EXPECT_NE(seeded, unseeded);
    EXPECT_NE(seeded, 0u);
    // On 64-bit its top 16 bits are 0, so that a text cannot end in it.
    if (sizeof(void *) == 8) {
        EXPECT_EQ((unsigned long long)seeded >> 48, 0u) << std::hex << seeded;
    }
}

} // namespace
