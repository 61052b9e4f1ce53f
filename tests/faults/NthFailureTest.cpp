// The driver's Nth C-runtime call fails, for every N (faultkit::EveryNth):
// fopen, fwrite, fprintf, fflush and fclose of Tavrek.dll are replaced
// through its import table, and malloc and free by the fault kit's
// guarded heap, whose free takes only what malloc gave.
//
// A replaced write that fails does what the C runtime does when the file
// refuses the data: it sets the stream's error indicator (_IOERR in the
// FILE record, the bit the real ferror reads and clearerr clears) and
// writes nothing, so the driver's own ferror checks meet a real error
// state. A failing fclose still closes the stream through the real fclose,
// as a close whose last flush fails does, and then reports EOF. Each
// failure gives its own last-error value, 0x20000000 + its call number,
// so a reported value names the call it came from; the "silent" rows give
// none at all, as a write the disk took only part of does, and the driver
// must then name a reason of its own instead of passing on a stale value.
// The "short" rows are such a write as the runtime may also report it:
// only part of the bytes taken, and the error indicator left clear.
// Whatever the request's end, the list file holds the list's first bytes,
// as far as the writes before the first failed one took it: after that
// nothing more reaches it.
#include "Countdown.h"
#include "DriverHeap.h"
#include "FamilyFaults.h"
#include "Harness.h"
#include "ImportPatch.h"
#include "Ledger.h"
#include "SameBytes.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

using namespace harness;
using namespace testfiles;
using contract::Entry;

namespace {

enum class Op { Fopen, Fwrite, Fprintf, Fflush, Fclose, Malloc };
enum class Role { Response, List, Replica, Stdout, Memory, Unknown };

// A value without its name does not build (-Werror=switch).
const char *Name(Op op) {
    switch (op) {
    case Op::Fopen:
        return "fopen";
    case Op::Fwrite:
        return "fwrite";
    case Op::Fprintf:
        return "fprintf";
    case Op::Fflush:
        return "fflush";
    case Op::Fclose:
        return "fclose";
    case Op::Malloc:
        return "malloc";
    }
    return "?";
}
const char *Name(Role role) {
    switch (role) {
    case Role::Response:
        return "response";
    case Role::List:
        return "list";
    case Role::Replica:
        return "replica";
    case Role::Stdout:
        return "stdout";
    case Role::Memory:
        return "memory";
    case Role::Unknown:
        return "unknown";
    }
    return "?";
}

struct Call {
    Op op;
    Role role;
    bool failed;
    DWORD code;       // the last-error value the failure gave; 0 for none
    size_t delivered; // bytes a write passed on to the file
};

// How a failing call fails: with a last-error value of its own, with
// none, or (a write) by taking only part of the bytes, with none.
enum class Kind { Reasoned, Silent, Short };
const char *Name(Kind kind) {
    switch (kind) {
    case Kind::Reasoned:
        return "";
    case Kind::Silent:
        return ", silently";
    case Kind::Short:
        return ", a write short without an error";
    }
    return "?";
}

typedef FILE *(__cdecl *FopenFn)(const char *, const char *);
typedef size_t(__cdecl *FwriteFn)(const void *, size_t, size_t, FILE *);
typedef int(__cdecl *VfprintfFn)(FILE *, const char *, va_list);
typedef int(__cdecl *StreamFn)(FILE *);

struct Injector {
    // Configuration of one run.
    faultkit::Countdown countdown;
    Kind kind = Kind::Reasoned;
    std::string response, tempDir, replicaFile;
    // What happened.
    std::vector<Call> calls;
    std::map<FILE *, Role> open;
    std::vector<std::string> problems;
    // The real functions.
    FopenFn fopen = nullptr;
    FwriteFn fwrite = nullptr;
    VfprintfFn vfprintf = nullptr;
    StreamFn fflush = nullptr;
    StreamFn fclose = nullptr;
};
Injector gInjector;

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() &&
           _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

Role RoleOf(const char *path) {
    const std::string p = path ? path : "";
    if (_stricmp(p.c_str(), gInjector.response.c_str()) == 0)
        return Role::Response;
    if (_stricmp(p.c_str(), gInjector.replicaFile.c_str()) == 0)
        return Role::Replica;
    if (StartsWithNoCase(p, gInjector.tempDir + "\\"))
        return Role::List;
    return Role::Unknown;
}

Role RoleOf(FILE *stream) {
    auto it = gInjector.open.find(stream);
    if (it != gInjector.open.end())
        return it->second;
    return stream == stdout ? Role::Stdout : Role::Unknown;
}

// Notes the call; true if it is to fail, with its last-error value set.
bool Fails(Op op, Role role, int errnoValue) {
    Injector &in = gInjector;
    const int number = static_cast<int>(in.calls.size()) + 1;
    const bool fail = in.countdown.Next();
    const DWORD code =
        fail && in.kind == Kind::Reasoned ? 0x20000000u + static_cast<DWORD>(number) : 0;
    in.calls.push_back({op, role, fail, code, 0});
    if (fail) {
        errno = errnoValue;
        if (code)
            SetLastError(code);
    }
    return fail;
}

void MarkStreamError(FILE *stream) {
    if (stream)
        stream->_flag |= _IOERR;
}

FILE *__cdecl FakeFopen(const char *path, const char *mode) {
    const Role role = RoleOf(path);
    if (Fails(Op::Fopen, role, EACCES))
        return nullptr;
    FILE *stream = gInjector.fopen(path, mode);
    if (stream)
        gInjector.open[stream] = role;
    return stream;
}

size_t __cdecl FakeFwrite(const void *data, size_t size, size_t count, FILE *stream) {
    size_t taken = 0;
    if (!Fails(Op::Fwrite, RoleOf(stream), ENOSPC)) {
        taken = gInjector.fwrite(data, size, count, stream);
    } else if (gInjector.kind == Kind::Short) {
        taken = gInjector.fwrite(data, size, count / 2, stream);
    } else {
        MarkStreamError(stream);
    }
    gInjector.calls.back().delivered = taken * size;
    return taken;
}

int __cdecl FakeFprintf(FILE *stream, const char *format, ...) {
    if (Fails(Op::Fprintf, RoleOf(stream), ENOSPC)) {
        MarkStreamError(stream);
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int n = gInjector.vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int __cdecl FakeFflush(FILE *stream) {
    if (Fails(Op::Fflush, RoleOf(stream), ENOSPC)) {
        MarkStreamError(stream);
        return EOF;
    }
    return gInjector.fflush(stream);
}

int __cdecl FakeFclose(FILE *stream) {
    const Role role = RoleOf(stream);
    const bool fail = Fails(Op::Fclose, role, ENOSPC);
    const DWORD code = GetLastError();
    auto it = gInjector.open.find(stream);
    if (it == gInjector.open.end()) {
        gInjector.problems.push_back(std::string("fclose of a stream the driver did not open (") +
                                     Name(role) + ")");
        return EOF; // never close the host's streams for it
    }
    gInjector.open.erase(it);
    const int result = gInjector.fclose(stream);
    if (!fail)
        return result;
    SetLastError(code);
    return EOF;
}

// The driver's malloc, on the guarded heap: fails as every other call.
bool MallocFails() {
    return Fails(Op::Malloc, Role::Memory, ENOMEM);
}

// A failed call the driver must report as the request's failure: all but
// memory (it has a way without) and the replicated file (unreadable
// counts as none).
bool Harmful(const Call &c) {
    return c.op != Op::Malloc && c.role != Role::Replica;
}

DWORD SilentReason(const Call &c) {
    return c.op == Op::Fopen ? kSilentOpenError : kSilentWriteError;
}

std::string Describe(const std::vector<Call> &calls) {
    std::string text;
    for (size_t i = 0; i < calls.size() && i < 40; ++i) {
        const Call &c = calls[i];
        text += std::to_string(i + 1) + ":" + Name(c.op) + "(" + Name(c.role) + ")" +
                (c.failed ? "!" : "") + " ";
    }
    if (calls.size() > 40)
        text += "... " + std::to_string(calls.size()) + " calls";
    return text;
}

struct Scenario {
    const char *what;
    std::vector<std::string> live;
    std::vector<std::string> replica; // none: no replica folder at all
    bool toStdout;
};

class NthFailure : public ::testing::Test {
protected:
    void SetUp() override {
        s.Init();
        stubcontrol::Set("QELSTUB_JOURNAL", "");
        stubcontrol::Set("QELSTUB_LOG", "");
        const Driver &d = LoadDriver();
        gInjector = Injector();
        Injector &in = gInjector;
        const ImportPatchRow rows[] = {
            {"msvcrt.dll", "fopen", &FakeFopen, &in.fopen},
            {"msvcrt.dll", "fwrite", &FakeFwrite, &in.fwrite},
            {"msvcrt.dll", "fprintf", &FakeFprintf, nullptr},
            {"msvcrt.dll", "fflush", &FakeFflush, &in.fflush},
            {"msvcrt.dll", "fclose", &FakeFclose, &in.fclose},
        };
        patches.reset(new ImportPatches(d.module, rows));
        ASSERT_TRUE(patches->applied())
            << "the driver does not import all of fopen, fwrite, fprintf, fflush and fclose: "
            << patches->missing() << " is missing";
        heap.reset(new faultkit::DriverHeap(d.module));
        heap->FailWhen(&MallocFails);
        ASSERT_TRUE(heap->applied()) << "the driver imports no malloc or free";
        in.vfprintf = reinterpret_cast<VfprintfFn>(
            GetProcAddress(GetModuleHandleA("msvcrt.dll"), "vfprintf"));
        ASSERT_NE(gInjector.vfprintf, nullptr);
        // The family's calls after a failure may change the last-error
        // value; the reported one must still be the failure's.
        family.reset(new faultkit::FamilyFaults);
        family->ChangeLastError(0x2EC0FFEE);
        ASSERT_TRUE(family->applied());
    }
    void TearDown() override {
        family.reset();
        heap.reset();
        patches.reset();
    }

    // One request with the Nth call failing; the calls it made.
    int RunWithFailure(const Scenario &sc, int failAt, bool fromThereOn, Kind kind);

    Scratch s;
    std::unique_ptr<ImportPatches> patches;
    std::unique_ptr<faultkit::DriverHeap> heap;
    std::unique_ptr<faultkit::FamilyFaults> family;
    int runs = 0;
};

int NthFailure::RunWithFailure(const Scenario &sc, int failAt, bool fromThereOn, Kind kind) {
    Injector &in = gInjector;
    const std::string stdoutFile = s.root + "\\stdout.txt";
    const std::string responseFile = sc.toStdout ? stdoutFile : s.response;
    in.calls.clear();
    in.open.clear();
    in.problems.clear();
    in.countdown = {failAt, fromThereOn, 0};
    in.kind = kind;
    in.response = s.response;
    in.tempDir = s.tempDir;
    in.replicaFile = s.ReplicaFile();
    scratch::Empty(s.tempDir);
    scratch::Remove(responseFile);
    faultkit::TheLedger().Clear();

    Outcome o;
    {
        std::unique_ptr<StdoutToFile> capture;
        if (sc.toStdout)
            capture.reset(new StdoutToFile(stdoutFile));
        o = GetOriginal(
            {"Tavrek.dll", sc.toStdout ? nullptr : s.response.c_str(), s.tempDir.c_str()});
    }
    // Each run starts with standard output as a host has it.
    if (sc.toStdout)
        clearerr(stdout);
    in.countdown = faultkit::Countdown();
    ++runs;

    const std::vector<Call> calls = in.calls;
    SCOPED_TRACE(std::string(sc.what) + ", call " + std::to_string(failAt) + " failing" +
                 (fromThereOn ? " and every one after it" : "") + Name(kind) +
                 "\ncalls: " + Describe(calls));

    // The model: the first failed call that matters decides.
    bool replicaRead = true;
    const Call *decisive = nullptr;
    for (const Call &c : calls) {
        if (!c.failed)
            continue;
        if (c.op == Op::Fopen && c.role == Role::Replica)
            replicaRead = false;
        if (!decisive && Harmful(c))
            decisive = &c;
    }
    const std::string listBytes =
        MergedListBytes(Entries(sc.live), replicaRead ? Entries(sc.replica) : std::vector<Entry>());

    const std::vector<std::string> temps = s.TempFiles();
    if (!decisive) {
        EXPECT_EQ(o.result, 1) << "last-error " << o.error;
        if (temps.size() == 1) {
            const std::string temp = s.tempDir + "\\" + temps[0];
            EXPECT_EQ(ReadBytes(responseFile), temp + "\r\nComputerList.txt\r\n");
            EXPECT_EQ(ReadBytes(temp), listBytes);
        } else {
            ADD_FAILURE() << "temporary files: " << Join(temps, ",");
        }
    } else {
        EXPECT_EQ(o.result, 0) << "a failed " << Name(decisive->op) << " of the "
                               << Name(decisive->role) << " ended as a success";
        const DWORD expected = decisive->code ? decisive->code : SilentReason(*decisive);
        EXPECT_EQ(o.error, expected) << "expected the reason of the failed " << Name(decisive->op)
                                     << " of the " << Name(decisive->role);
        EXPECT_LE(temps.size(), 1u) << Join(temps, ",");
    }

    // The list file holds the list's first bytes, as many as the writes
    // took up to the first failed one, and there the writes end: no hole,
    // nothing after it.
    size_t delivered = 0;
    const Call *failedWrite = nullptr;
    for (const Call &c : calls) {
        if (c.op != Op::Fwrite || c.role != Role::List)
            continue;
        if (failedWrite) {
            ADD_FAILURE() << "the list was written again after its write "
                          << (failedWrite - &calls[0]) + 1 << " failed (call "
                          << (&c - &calls[0]) + 1 << ")";
            break;
        }
        delivered += c.delivered;
        if (c.failed)
            failedWrite = &c;
    }
    if (temps.size() == 1) {
        EXPECT_TRUE(
            SameBytes(ReadBytes(s.tempDir + "\\" + temps[0]), listBytes.substr(0, delivered)))
            << "the list file, against the list's first " << delivered << " bytes";
    }

    // Nothing left open or taken.
    EXPECT_TRUE(in.open.empty()) << in.open.size() << " streams the driver opened are still open";
    EXPECT_EQ(Join(in.problems, "; "), "");
    EXPECT_EQ(faultkit::TheLedger().Problems(), "")
        << "the driver's blocks from malloc, the family's blocks and lists";
    EXPECT_EQ(stubcontrol::BlocksOutstanding(), 0);
    EXPECT_EQ(stubcontrol::ListsOutstanding(), 0);
    return static_cast<int>(calls.size());
}

TEST_F(NthFailure, EveryCallOfTheRuntimeFailsInTurn) {
    std::vector<std::string> bigReplica;
    for (int i = 0; i < 12000; ++i)
        bigReplica.push_back("replicated-detail-" + std::to_string(i) + "-xxxxxxxxxxxx\tR-" +
                             std::to_string(i));
    bigReplica.push_back("matching\tlive-b");
    const Scenario scenarios[] = {
        {"small lists",
         {"live-a\tALPHA", "live-b\tBRAVO"},
         {"old-a\talpha", "old-c\tCHARLIE", "old-d\tDELTA"},
         false},
        {"lists over several chunks", {"live-a\tALPHA", "live-b\tLIVE-B"}, bigReplica, false},
        {"response on standard output",
         {"live-a\tALPHA", "live-b\tBRAVO"},
         {"old-a\talpha", "old-c\tCHARLIE"},
         true},
        // No call between the list file's open and its writes leaves a
        // value of its own: a silent write failure must still get one.
        {"live entries, no replicated list", {"live-a\tALPHA", "live-b\tBRAVO"}, {}, false},
    };
    int maxCalls = 0;
    for (const Scenario &sc : scenarios) {
        s.SetActive(sc.live);
        if (sc.replica.empty())
            stubcontrol::Unset("QELSTUB_REPLICA_ROOT");
        else
            s.SetReplica(sc.replica);
        // Without a failure, as the baseline.
        RunWithFailure(sc, 0, false, Kind::Reasoned);
        const std::vector<Call> baseline = gInjector.calls;
        maxCalls = std::max(maxCalls, static_cast<int>(baseline.size()));
        ASSERT_GT(baseline.size(), 5u) << sc.what;
        for (bool fromThereOn : {false, true}) {
            for (Kind kind : {Kind::Reasoned, Kind::Silent}) {
                faultkit::EveryNth([&](int n) {
                    const int calls = RunWithFailure(sc, n, fromThereOn, kind);
                    return HasFailure() ? -1 : calls;
                });
                if (HasFailure())
                    return;
            }
            // A short write: the calls before the failing one are the
            // baseline's, so N runs over its writes.
            for (size_t n = 1; n <= baseline.size(); ++n)
                if (baseline[n - 1].op == Op::Fwrite) {
                    RunWithFailure(sc, static_cast<int>(n), fromThereOn, Kind::Short);
                    if (HasFailure())
                        return;
                }
        }
    }
    printf("Nth-failure runs: %d (up to %d runtime calls a request)\n", runs, maxCalls);
    RecordProperty("runs", runs);
}

} // namespace
