// The stack protector of the shipped binaries, in a driver built the same
// way (StackOverrun.dll) that overruns a 16-byte buffer on its stack:
// under qelhost, the overrun ends the process at once with
// STATUS_STACK_BUFFER_OVERRUN; the same driver built without the
// hardening runs on past it.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "HostRun.h"
#include "TestFiles.h"

namespace {

using childprocess::Describe;
using childprocess::RunResult;
using hostrun::BinFile;

TEST(StackGuard, AnOverrunEndsTheProcessWithStackBufferOverrun) {
    const std::string fits(15, 'f'), overruns(300, 'A');
    // A crash past the overrun: any status but success and the guard's.
    const DWORD kRanOn = ~0u;
    struct Row {
        const char *what;
        const char *driver;
        std::string folder;
        DWORD exitCode;
    };
    const Row rows[] = {
        {"hardened, a folder that fits", "StackOverrun.dll", fits, hostrun::kExitOk},
        {"hardened, a folder that overruns", "StackOverrun.dll", overruns,
         STATUS_STACK_BUFFER_OVERRUN},
        {"not hardened, a folder that overruns", "StackOverrunBare.dll", overruns, kRanOn},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const RunResult r =
            hostrun::RunHost({BinFile(row.driver), "get-original", "-", row.folder});
        if (row.exitCode == kRanOn) {
            EXPECT_NE(r.exitCode, hostrun::kExitOk) << Describe(r);
            EXPECT_NE(r.exitCode, (DWORD)STATUS_STACK_BUFFER_OVERRUN) << Describe(r);
        } else {
            EXPECT_EQ(r.exitCode, row.exitCode) << Describe(r);
        }
        // Ended at once: qelhost never got the request's result.
        const bool reported = r.err.find("qelhost: get-original: ") != std::string::npos;
        EXPECT_EQ(reported, row.exitCode == hostrun::kExitOk) << Describe(r);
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
