// The driver's log entries: one per failure, naming the call, its
// arguments and addresses whole, the system's value and the line of the
// driver's QelLog call; and a request that fails before it writes
// anything leaves standard output empty.
#include "FamilyCalls.h"
#include "FamilyFaults.h"
#include "GetOriginalChecks.h"
#include "Harness.h"
#include "ImportPatch.h"
#include "StubControl.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace getoriginal;
using namespace harness;
using namespace testfiles;
using stubcontrol::Field;
using stubcontrol::LogEntry;

namespace {

// The path buffer the driver hands to GetTempFileNameA, which its log
// entry names by address.
char *gTempPathBuffer = nullptr;
decltype(&GetTempFileNameA) gRealGetTempFileNameA = nullptr;
UINT WINAPI RecordingGetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR path) {
    gTempPathBuffer = path;
    return gRealGetTempFileNameA(folder, prefix, unique, path);
}
const ImportPatchRow kRecordTempPathBuffer[] = {
    {"KERNEL32.dll", "GetTempFileNameA", &RecordingGetTempFileNameA, &gRealGetTempFileNameA}};

TEST(GetOriginal, TemporaryFileThatCannotBeCreatedIsLoggedOnce) {
    Scratch s;
    s.Init();
    s.SetActive(kActive);
    const std::string folder = s.root + "\\no-such-folder";
    char path[MAX_PATH];
    SetLastError(0xdeadbeef);
    ASSERT_EQ(GetTempFileNameA(folder.c_str(), "JOX", 0, path), 0u);
    const DWORD expected = GetLastError();

    gTempPathBuffer = nullptr;
    ImportPatches watch(LoadDriver().module, kRecordTempPathBuffer);
    ASSERT_TRUE(watch.applied()) << "the driver imports no GetTempFileNameA";
    Outcome o = GetOriginal({"Tavrek.dll", s.response.c_str(), folder.c_str()});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, expected);
    EXPECT_TRUE(FileExists(s.response));
    EXPECT_EQ(ReadBytes(s.response), "");
    EXPECT_EQ(Join(s.Calls(), ","), familycalls::Text(familycalls::TemporaryFileFailed()));

    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    LogEntry e = ParseLog(log[0]);
    EXPECT_EQ(e.error, expected);
    // The buffer's address whole: all its digits, 16 with 64-bit pointers.
    std::regex message("GetTempFileName\\(\"" +
                       std::regex_replace(folder, std::regex(R"([\\.()])"), R"(\$&)") +
                       "\", \"JOX\", 0, (0x[0-9A-F]+)\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.message, m, message)) << e.message;
    ASSERT_NE(gTempPathBuffer, nullptr);
    EXPECT_EQ(m[1].str(), stubcontrol::AddressText(gTempPathBuffer));
    ExpectLogCallSite(e.line);
}

TEST(GetOriginal, TemporaryFileFailureWritesNothingToStandardOutput) {
    Scratch s;
    s.Init();
    std::string out = s.root + "\\stdout.txt";
    const std::string folder = s.root + "\\no-such-folder";
    Outcome o;
    {
        StdoutToFile capture(out);
        ASSERT_TRUE(capture.ok()) << out;
        o = GetOriginal({"Tavrek.dll", nullptr, folder.c_str()});
    }
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.error, 0xdeadbeefu);
    EXPECT_EQ(ReadBytes(out), "");
    EXPECT_EQ(s.LogLines().size(), 1u);
}

TEST(GetOriginal, FailedControlRequestIsLoggedWithTheServiceCodes) {
    const Driver &d = LoadDriver();
    typedef const char *(*ErrorStringFn)(unsigned int);
    ErrorStringFn errorString = reinterpret_cast<ErrorStringFn>(
        GetProcAddress(GetModuleHandleA("QelCommon.dll"), "QelGetErrorString"));
    ASSERT_NE(errorString, nullptr);
    (void)d;

    struct Row {
        const char *config;
        unsigned long error;
        const char *codes; // dwQelResult text, remote hex and decimal
        int qelResult;
    } rows[] = {
        {"7,0x800706BA,1722", 1722, "dwQelResult:7 '%s' dwRemoteResult:0x800706BA(-2147023174)", 7},
        {"-3,5,1460", 1460, "dwQelResult:-3 '%s' dwRemoteResult:0x00000005(5)", -3},
    };
    // The control request's own value is logged even when the calls made
    // after it (QelGetErrorString, QelCleanup, QelFreeAndClear) change it.
    for (const Row &row : rows) {
        for (bool changed : {false, true}) {
            SCOPED_TRACE(std::string(row.config) +
                         (changed ? ", later calls change last-error" : ""));
            Scratch s;
            s.Init();
            s.SetReplica(kReplica);
            stubcontrol::Set("QELSTUB_UNREACHABLE", row.config);
            Outcome o;
            {
                std::unique_ptr<faultkit::FamilyFaults> faults;
                if (changed) {
                    faults.reset(new faultkit::FamilyFaults);
                    faults->ChangeLastError(0x2EC0FFEE);
                    ASSERT_TRUE(faults->applied());
                }
                o = GetOriginal({"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()});
            }
            EXPECT_EQ(o.result, 1);

            std::vector<std::string> log = s.LogLines();
            ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
            LogEntry e = ParseLog(log[0]);
            EXPECT_EQ(e.error, row.error);
            char codes[256];
            snprintf(codes, sizeof codes, row.codes,
                     errorString(static_cast<unsigned>(row.qelResult)));
            std::string expected = std::string("ResType:ACTIVECOMPUTERLIST ") + codes;
            // The record's address whole, digit for digit the one the client
            // library received (16 digits with 64-bit pointers).
            std::string control;
            for (const std::string &line : s.JournalLines())
                if (stubcontrol::Call(line) == "QelControl")
                    control = line;
            const std::string received = Field(control, "request");
            const void *request = reinterpret_cast<const void *>(
                static_cast<uintptr_t>(strtoull(received.c_str(), nullptr, 16)));
            ASSERT_NE(request, nullptr) << control;
            EXPECT_EQ(received, stubcontrol::AddressText(request));
            EXPECT_EQ(e.message.substr(0, e.message.find(' ')),
                      "QelControl(" + stubcontrol::AddressText(request) + ")");
            EXPECT_EQ(e.message.substr(e.message.find(' ') + 1), expected);
            ExpectLogCallSite(e.line);
            EXPECT_EQ(ReadBytes(OnlyTempFile(s)), ListFileBytes(kReplica));
        }
    }
}

#if defined(_WIN64) && defined(__x86_64__)
// Calls fn(arg) with the stack pointer at top. Under Wine every thread's
// stack lies below 4 GiB, where a logged low half alone would pass for the
// whole address; a stack above it gives the driver's records addresses
// whose upper half is not zero.
extern "C" void TavrekCallOnStack(void *top, void (*fn)(void *), void *arg);
asm(R"(
    .text
    .globl TavrekCallOnStack
TavrekCallOnStack:
    push %rbp
    mov %rsp, %rbp
    mov %rcx, %rsp
    sub $32, %rsp
    mov %r8, %rcx
    call *%rdx
    mov %rbp, %rsp
    pop %rbp
    ret
)");

// A request run on a 1 MiB stack taken from the top of the address space.
struct HighStackRequest {
    std::vector<const char *> argv;
    Outcome outcome = {};
    char *stack = nullptr; // the stack's lowest byte

    static void Run(void *p) {
        HighStackRequest *r = static_cast<HighStackRequest *>(p);
        r->outcome = GetOriginal(r->argv);
    }
    // false when the system gave no memory above 4 GiB.
    bool Go() {
        const SIZE_T size = 1 << 20;
        stack = static_cast<char *>(
            VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
        if (!stack)
            return false;
        const bool high = reinterpret_cast<uintptr_t>(stack) > 0xFFFFFFFFu;
        if (high) {
            // The thread's stack bounds follow, as the system's checks read them.
            NT_TIB *tib;
            asm("mov %%gs:0x30, %0" : "=r"(tib)); // the thread's own TEB
            void *base = tib->StackBase, *limit = tib->StackLimit;
            tib->StackBase = stack + size;
            tib->StackLimit = stack;
            TavrekCallOnStack(stack + size - 64, &Run, this);
            tib->StackBase = base;
            tib->StackLimit = limit;
        }
        VirtualFree(stack, 0, MEM_RELEASE);
        return high;
    }
};
#endif

TEST(GetOriginal, LoggedAddressesKeepTheirUpperHalf) {
#if !(defined(_WIN64) && defined(__x86_64__))
    GTEST_SKIP() << "32-bit addresses have no upper half";
#else
    Scratch s;
    // The control request's record, on the high stack, as the client
    // library received it.
    s.Init();
    s.SetReplica(kReplica);
    stubcontrol::Set("QELSTUB_UNREACHABLE", "1");
    HighStackRequest control;
    control.argv = {"Tavrek.dll", s.response.c_str(), s.tempDir.c_str()};
    if (!control.Go())
        GTEST_SKIP() << "no memory above 4 GiB for a stack";
    EXPECT_EQ(control.outcome.result, 1) << "error " << control.outcome.error;
    std::string line;
    for (const std::string &l : s.JournalLines())
        if (stubcontrol::Call(l) == "QelControl")
            line = l;
    const uintptr_t received =
        static_cast<uintptr_t>(strtoull(Field(line, "request").c_str(), nullptr, 16));
    EXPECT_GT(received, 0xFFFFFFFFu) << line;
    std::vector<std::string> log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    EXPECT_EQ(ParseLog(log[0]).message.substr(0, 30),
              "QelControl(" + stubcontrol::AddressText(reinterpret_cast<void *>(received)) + ")");

    // The path buffer handed to GetTempFileNameA, on the high stack.
    s.Init();
    const std::string folder = s.root + "\\no-such-folder";
    gTempPathBuffer = nullptr;
    ImportPatches watch(LoadDriver().module, kRecordTempPathBuffer);
    ASSERT_TRUE(watch.applied());
    HighStackRequest temp;
    temp.argv = {"Tavrek.dll", s.response.c_str(), folder.c_str()};
    ASSERT_TRUE(temp.Go());
    EXPECT_EQ(temp.outcome.result, 0);
    EXPECT_GT(reinterpret_cast<uintptr_t>(gTempPathBuffer), 0xFFFFFFFFu);
    log = s.LogLines();
    ASSERT_EQ(log.size(), 1u) << Join(log, "\n");
    const std::string message = ParseLog(log[0]).message;
    const std::string tail = ", \"JOX\", 0, " + stubcontrol::AddressText(gTempPathBuffer) + ")";
    ASSERT_GE(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
#endif
}

} // namespace
