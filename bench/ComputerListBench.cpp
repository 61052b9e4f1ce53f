// How long one get-original request takes for large lists, against the
// physical floor (one plain system write of the same bytes into a fresh
// file), the family's parse of the replicated file, and the pairwise merge.
//
//   tavrek_bench [--smoke] [--runs N] [--size N] [--driver FILE]...
//
// The live reply is a typical one (12-character names, as many as the
// reply buffer holds) or the largest the buffer can hold by this
// program's width (the most distinct names).
// Each --driver names a build of the driver (default: Tavrek beside this
// program); several are measured side by side, their runs interleaved.
// Runs in the current folder, which it fills with its lists and outputs.
#include <windows.h>
#include "BenchStats.h"
#include "ImportPatch.h"
#define BENCH_SEP "\\"
#define BENCH_MODULE(name) name ".dll"
#define BENCH_EOL "\r\n"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"
#include "Tavrek.h"

#pragma GCC diagnostic ignored "-Wcast-function-type" // GetProcAddress results

namespace {

typedef QelResGetOriginalFn GetOriginalFn;
typedef int (*ControlFn)(ControlRequest *);
typedef int (*StartupFn)(void);
typedef void (*CleanupFn)(void);
typedef void *(*AllocFn)(int);
typedef void (*FreeFn)(void **, uint32_t);
typedef int (*ReplicaFolderFn)(char *, uint32_t, const char *);
typedef int (*CreateListFn)(FILE *, ComputerList **);
typedef void (*DeleteListFn)(ComputerList **);

struct Family {
    StartupFn startup;
    ControlFn control;
    CleanupFn cleanup;
    AllocFn alloc;
    FreeFn freeAndClear;
    ReplicaFolderFn replicaFolder;
    CreateListFn createList;
    DeleteListFn deleteList;
};

struct Driver {
    std::string label;
    HMODULE module;
    GetOriginalFn getOriginal;
    bool timesFamily; // its calls into the family are timed (below)
};

constexpr int kReplySize = 256 * 1024;
constexpr size_t kRawPiece = 256 * 1024;

std::string gFolder;

std::string Path(const std::string &name) {
    return gFolder + BENCH_SEP + name;
}

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

template <typename F> double Time(F f) {
    const double start = Now();
    f();
    return Now() - start;
}

using benchstats::Number;
using benchstats::Spread;
using benchstats::SpreadOf;

// "median (min-max)", in milliseconds or as a ratio.
std::string Ms(const Spread &s) {
    char text[96];
    snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", s.median * 1e3, s.min * 1e3, s.max * 1e3);
    return text;
}
std::string Ratio(const Spread &s) {
    char text[96];
    snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median, s.min, s.max);
    return text;
}

void Fail(const char *what) {
    fprintf(stderr, "tavrek_bench: %s (error %lu)\n", what,
            static_cast<unsigned long>(GetLastError()));
    exit(1);
}

void WriteLines(const std::string &path, const std::vector<std::string> &lines) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        Fail("cannot write a list");
    for (const std::string &line : lines)
        fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

std::string Fixed(const char *prefix, unsigned n, size_t width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s%0*u", prefix, static_cast<int>(width - strlen(prefix)), n);
    return buf;
}

std::string Folded(const char *name) {
    std::string s(name);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return s;
}

struct LiveEntry {
    std::string detail, name;
};
typedef std::vector<LiveEntry> LiveList;

// A typical live list: 12-character names, 16-character details.
LiveList TypicalLive(int count) {
    LiveList live;
    for (int i = 0; i < count; ++i)
        live.push_back({Fixed("seen 2026-12-", i, 16), Fixed("HOST-", i, 12)});
    return live;
}

void WriteLive(const LiveList &live) {
    std::vector<std::string> lines;
    for (const LiveEntry &e : live)
        lines.push_back(e.detail + "\t" + e.name);
    WriteLines(Path("active.txt"), lines);
}

ComputerList *LiveReply(const Family &f) {
    ComputerList *live = static_cast<ComputerList *>(f.alloc(kReplySize));
    if (!live)
        Fail("no reply block");
    live->dwHeader1 = 1;
    live->dwHeader2 = 0;
    ControlRequest r = {};
    r.cbSize = sizeof r;
    r.dwArg1 = 1;
    r.dwArg7 = 5;
    r.ResType = "ACTIVECOMPUTERLIST";
    r.pBuffer = live;
    r.cbBuffer = kReplySize;
    f.startup();
    const int ok = f.control(&r);
    f.cleanup();
    if (!ok)
        f.freeAndClear(reinterpret_cast<void **>(&live), 0);
    return live;
}

// The largest live list with 12-character names and 16-character details
// whose reply fits the driver's buffer.
int FillingLiveCount(const Family &f) {
    int low = 1, high = 20000;
    while (low < high) {
        int mid = (low + high + 1) / 2;
        WriteLive(TypicalLive(mid));
        ComputerList *reply = LiveReply(f);
        if (reply)
            low = mid;
        else
            high = mid - 1;
        f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    }
    return low;
}

// The n-th of the shortest distinct names, those of one character first,
// over the characters of computer names that no two fold together.
std::string ShortName(unsigned n) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const unsigned base = sizeof kChars - 1;
    unsigned length = 1;
    for (unsigned span = base; n >= span; span *= base) {
        n -= span;
        ++length;
    }
    std::string name(length, '0');
    for (unsigned i = length; i-- > 0; n /= base)
        name[i] = kChars[n % base];
    return name;
}

// What an entry takes in a reply of this program's width: its pointer in
// the table, its record and its two texts with their NULs, after the
// list's header (include/QelRecords.h; the stand-in's layout).
size_t ReplyBytes(const LiveEntry &e) {
    return sizeof(ComputerItem *) + sizeof(ComputerItem) + e.name.size() + 1 + e.detail.size() + 1;
}

// The largest live list one reply can hold: as many distinct names as
// fit, the shortest first, with no details.
LiveList LargestLive(size_t *replyBytes) {
    LiveList live;
    size_t used = sizeof(ComputerList);
    for (unsigned n = 0;; ++n) {
        const LiveEntry e = {"", ShortName(n)};
        if (used + ReplyBytes(e) > kReplySize)
            break;
        used += ReplyBytes(e);
        live.push_back(e);
    }
    *replyBytes = used;
    return live;
}

// Whether the stand-in replies with exactly this list, and refuses it with
// one more name.
bool ReplyHoldsJust(const Family &f, LiveList live) {
    WriteLive(live);
    ComputerList *reply = LiveReply(f);
    const bool holds = reply && reply->count == static_cast<int32_t>(live.size());
    f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    live.push_back({"", ShortName(static_cast<unsigned>(live.size()))});
    WriteLive(live);
    reply = LiveReply(f);
    const bool refusesMore = !reply;
    f.freeAndClear(reinterpret_cast<void **>(&reply), 0);
    return holds && refusesMore;
}

// Half the entries name live computers (their letters in lower case),
// half are gone.
std::vector<std::string> ReplicaLines(int count, const LiveList &live) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (i % 2 == 0) {
            name = Folded(live[static_cast<size_t>(i / 2) % live.size()].name.c_str());
        } else {
            name = Fixed("GONE-", i, 12);
        }
        lines.push_back(Fixed("seen 2025-06-", i, 16) + "\t" + name);
    }
    return lines;
}

std::string ReplicaFile() {
    return Path("replica" BENCH_SEP "COMPUTERLIST" BENCH_SEP "ComputerList.txt");
}

ComputerList *ParsedReplica(const Family &f) {
    FILE *in = fopen(ReplicaFile().c_str(), "r");
    ComputerList *replica = nullptr;
    if (!in || !f.createList(in, &replica))
        Fail("replicated list not read");
    fclose(in);
    return replica;
}

// The family's share of a request, which the driver only calls: the
// parse of the replicated file, and the reply's fill by the service.
void FamilyParse(const Family &f) {
    ComputerList *replica = ParsedReplica(f);
    f.deleteList(&replica);
}
void ReplyFill(const Family &f) {
    ComputerList *live = LiveReply(f);
    if (!live)
        Fail("live query failed");
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
}

void AppendLine(std::string *out, const ComputerItem *item) {
    *out += item->detail;
    *out += '\t';
    *out += item->name;
    *out += BENCH_EOL;
}

// The list file's bytes, merged with a set of the folded live names (the
// bench's data has no line feeds inside texts).
std::string ExpectedList(const Family &f) {
    ComputerList *live = LiveReply(f);
    ComputerList *replica = ParsedReplica(f);
    std::string out;
    std::unordered_set<std::string> liveNames;
    for (int i = 0; live && i < live->count; ++i) {
        AppendLine(&out, live->items[i]);
        liveNames.insert(Folded(live->items[i]->name));
    }
    for (int i = 0; i < replica->count; ++i)
        if (!liveNames.count(Folded(replica->items[i]->name)))
            AppendLine(&out, replica->items[i]);
    f.deleteList(&replica);
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
    return out;
}

// The physical floor: the expected bytes written into a fresh file in
// large pieces by the system's own call. Returns the seconds of the
// create, the writes and the close; the file is deleted after them.
double RawWrite(const std::string &bytes) {
    const std::string path = Path("raw.txt");
    const double start = Now();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        Fail("cannot create the raw file");
    for (size_t at = 0; at < bytes.size(); at += kRawPiece) {
        const DWORD piece = static_cast<DWORD>(std::min(kRawPiece, bytes.size() - at));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + at, piece, &written, nullptr) || written != piece)
            Fail("raw write failed");
    }
    CloseHandle(file);
    const double spent = Now() - start;
    DeleteFileA(path.c_str());
    return spent;
}

// The request as the driver makes it, but with the merge by its
// definition: each replicated name against every live name.
void PairwiseRequest(const Family &f, const std::string &out) {
    ComputerList *live = LiveReply(f);
    if (!live)
        Fail("live query failed");
    ComputerList *replica = ParsedReplica(f);
    FILE *o = fopen(out.c_str(), "w");
    for (int i = 0; i < live->count; ++i)
        fprintf(o, "%s\t%s\n", live->items[i]->detail, live->items[i]->name);
    for (int i = 0; i < replica->count; ++i) {
        bool isLive = false;
        for (int j = 0; j < live->count && !isLive; ++j)
            isLive = _stricmp(replica->items[i]->name, live->items[j]->name) == 0;
        if (!isLive)
            fprintf(o, "%s\t%s\n", replica->items[i]->detail, replica->items[i]->name);
    }
    fclose(o);
    f.deleteList(&replica);
    f.freeAndClear(reinterpret_cast<void **>(&live), 0);
}

std::string ReadAll(const std::string &path) {
    std::string bytes;
    FILE *in = fopen(path.c_str(), "rb");
    char buf[65536];
    size_t n;
    while (in && (n = fread(buf, 1, sizeof buf, in)) > 0)
        bytes.append(buf, n);
    if (in)
        fclose(in);
    return bytes;
}

// Runs the request and returns its seconds; keeps its list file in *keep
// if asked. The temporary file is removed after the timing, so that the
// folder does not fill.
double DriverRequest(const Driver &d, std::string *keep = nullptr) {
    std::string response = Path("response.txt");
    std::string temp = Path("tmp");
    char *argv[] = {const_cast<char *>("Tavrek.dll"), &response[0], &temp[0]};
    const double start = Now();
    const int ok = d.getOriginal(3, argv);
    const double spent = Now() - start;
    if (!ok)
        Fail("QelResGetOriginal failed");
    FILE *r = fopen(response.c_str(), "r");
    char line[MAX_PATH + 2] = "";
    if (r && fgets(line, sizeof line, r)) {
        line[strcspn(line, "\r\n")] = 0;
        if (keep)
            *keep = ReadAll(line);
        DeleteFileA(line);
    }
    if (r)
        fclose(r);
    return spent;
}

// The driver's own heap at its peak during one request: its malloc,
// calloc and free counted through its import table, plus the reply block.
typedef void *(__cdecl *MallocFn)(size_t);
typedef void *(__cdecl *CallocFn)(size_t, size_t);
typedef void(__cdecl *FreeHeapFn)(void *);
MallocFn gMalloc;
CallocFn gCalloc;
FreeHeapFn gFree;
std::map<void *, size_t> *gBlocks;
size_t gHeld, gPeak;
void *__cdecl CountingMalloc(size_t size) {
    void *p = gMalloc(size);
    if (p) {
        (*gBlocks)[p] = size;
        gHeld += size;
        gPeak = std::max(gPeak, gHeld);
    }
    return p;
}
void *__cdecl CountingCalloc(size_t count, size_t size) {
    void *p = gCalloc(count, size);
    if (p) {
        (*gBlocks)[p] = count * size;
        gHeld += count * size;
        gPeak = std::max(gPeak, gHeld);
    }
    return p;
}
void __cdecl CountingFree(void *p) {
    auto it = gBlocks->find(p);
    if (it != gBlocks->end()) {
        gHeld -= it->second;
        gBlocks->erase(it);
    }
    gFree(p);
}

// -1 when the driver's imports cannot be counted.
long long DriverHeapPeak(const Driver &d) {
    ImportPatch m(d.module, "msvcrt.dll", "malloc", reinterpret_cast<void *>(&CountingMalloc));
    ImportPatch c(d.module, "msvcrt.dll", "calloc", reinterpret_cast<void *>(&CountingCalloc));
    ImportPatch f(d.module, "msvcrt.dll", "free", reinterpret_cast<void *>(&CountingFree));
    if (!m.applied() || !f.applied())
        return -1;
    gMalloc = reinterpret_cast<MallocFn>(m.original());
    gCalloc = c.applied() ? reinterpret_cast<CallocFn>(c.original()) : nullptr;
    gFree = reinterpret_cast<FreeHeapFn>(f.original());
    std::map<void *, size_t> blocks;
    gBlocks = &blocks;
    gHeld = gPeak = 0;
    DriverRequest(d);
    gBlocks = nullptr;
    return static_cast<long long>(gPeak) + kReplySize;
}

// The time a request spends inside the family's functions, taken by
// wrappers patched into the driver's import table: the whole request less
// that is the driver's own part, measured within the same request.
double gInFamily, gInParse;
struct FamilyCalls {
    AllocFn alloc;
    StartupFn startup;
    ControlFn control;
    CleanupFn cleanup;
    FreeFn freeAndClear;
    ReplicaFolderFn replicaFolder;
    CreateListFn createList;
    DeleteListFn deleteList;
} gReal;

template <typename F> auto Timed(double *extra, F call) {
    const double start = Now();
    auto result = call();
    const double spent = Now() - start;
    gInFamily += spent;
    if (extra)
        *extra += spent;
    return result;
}
void *TimedAlloc(int size) {
    return Timed(nullptr, [&] { return gReal.alloc(size); });
}
int TimedStartup() {
    return Timed(nullptr, [&] { return gReal.startup(); });
}
int TimedControl(ControlRequest *r) {
    return Timed(nullptr, [&] { return gReal.control(r); });
}
void TimedCleanup() {
    Timed(nullptr, [&] { return gReal.cleanup(), 0; });
}
void TimedFree(void **p, uint32_t flags) {
    Timed(nullptr, [&] { return gReal.freeAndClear(p, flags), 0; });
}
int TimedReplicaFolder(char *folder, uint32_t flags, const char *name) {
    return Timed(nullptr, [&] { return gReal.replicaFolder(folder, flags, name); });
}
int TimedCreateList(FILE *stream, ComputerList **list) {
    return Timed(&gInParse, [&] { return gReal.createList(stream, list); });
}
void TimedDeleteList(ComputerList **list) {
    Timed(&gInParse, [&] { return gReal.deleteList(list), 0; });
}

// Patches for the life of the program; false if any import is missing.
bool TimeFamilyCalls(HMODULE driver) {
    const struct {
        const char *dll, *name;
        void *wrapper;
        void **real;
    } imports[] = {
        {"QelCommon.dll", "QelAlloc", reinterpret_cast<void *>(&TimedAlloc),
         reinterpret_cast<void **>(&gReal.alloc)},
        {"QelClient.dll", "QelStartup", reinterpret_cast<void *>(&TimedStartup),
         reinterpret_cast<void **>(&gReal.startup)},
        {"QelClient.dll", "QelControl", reinterpret_cast<void *>(&TimedControl),
         reinterpret_cast<void **>(&gReal.control)},
        {"QelClient.dll", "QelCleanup", reinterpret_cast<void *>(&TimedCleanup),
         reinterpret_cast<void **>(&gReal.cleanup)},
        {"QelCommon.dll", "QelFreeAndClear", reinterpret_cast<void *>(&TimedFree),
         reinterpret_cast<void **>(&gReal.freeAndClear)},
        {"QelCommon.dll", "QelGetReplicaFolder", reinterpret_cast<void *>(&TimedReplicaFolder),
         reinterpret_cast<void **>(&gReal.replicaFolder)},
        {"QelComputerItem.dll", "QelCreateComputerList", reinterpret_cast<void *>(&TimedCreateList),
         reinterpret_cast<void **>(&gReal.createList)},
        {"QelComputerItem.dll", "QelDeleteComputerList", reinterpret_cast<void *>(&TimedDeleteList),
         reinterpret_cast<void **>(&gReal.deleteList)},
    };
    for (const auto &i : imports) {
        ImportPatch *patch = new ImportPatch(driver, i.dll, i.name, i.wrapper); // kept
        if (!patch->applied())
            return false;
        *i.real = patch->original();
    }
    return true;
}

FARPROC Proc(const char *dll, const char *name) {
    FARPROC p = GetProcAddress(GetModuleHandleA(dll), name);
    if (!p)
        Fail(name);
    return p;
}

int Usage(FILE *to, int status) {
    fprintf(to, "usage: tavrek_bench [--smoke] [--runs N] [--size N] [--driver FILE]...\n"
                "  --runs N       runs of each piece, 1 to 1000 (default 5; --smoke: 1)\n"
                "  --driver FILE  a build of the driver to measure; several are measured side\n"
                "                 by side (default: Tavrek beside this program)\n"
                "  --smoke        one small run, to show that the benchmark works\n"
                "  --size N       only N replicated entries (default 100000 and 1000000 with the\n"
                "                 typical live reply, 1000000 with the largest)\n");
    return status;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    long runs = 5;
    long givenSize = 0; // 0: the default sizes
    std::vector<std::string> driverFiles;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            return Usage(stdout, 0);
        } else if (a == "--smoke") {
            smoke = true;
        } else if (a == "--runs" && hasValue) {
            if (!Number(argv[++i], 1, 1000, &runs)) {
                fprintf(stderr, "tavrek_bench: --runs takes a number from 1 to 1000, not '%s'\n",
                        argv[i]);
                return 2;
            }
        } else if (a == "--size" && hasValue) {
            if (!Number(argv[++i], 1, 10000000, &givenSize)) {
                fprintf(stderr,
                        "tavrek_bench: --size takes a number from 1 to 10000000, not '%s'\n",
                        argv[i]);
                return 2;
            }
        } else if (a == "--driver" && hasValue) {
            driverFiles.push_back(argv[++i]);
        } else {
            fprintf(stderr, "tavrek_bench: unknown option or missing value: '%s'\n", argv[i]);
            return Usage(stderr, 2);
        }
    }
    if (smoke)
        runs = 1;

    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of(BENCH_SEP[0]));
    if (driverFiles.empty())
        driverFiles.push_back(dir + BENCH_SEP BENCH_MODULE("Tavrek"));
    std::vector<Driver> drivers;
    for (const std::string &file : driverFiles) {
        Driver d;
        d.label = file.substr(file.find_last_of("/\\") + 1);
        d.module = LoadLibraryA(file.c_str());
        if (!d.module) {
            const DWORD error = GetLastError();
            fprintf(stderr, "tavrek_bench: cannot load %s\n", file.c_str());
            if (error == ERROR_BAD_EXE_FORMAT)
                fprintf(stderr,
                        "tavrek_bench: this %d-bit program loads only %d-bit DLLs (scripts/bench "
                        "--arch chooses the width)\n",
                        static_cast<int>(8 * sizeof(void *)), static_cast<int>(8 * sizeof(void *)));
            SetLastError(error);
            Fail("LoadLibrary");
        }
        // A file given twice is one module: its imports would be patched
        // twice, the second time around the first patch.
        for (const Driver &earlier : drivers)
            if (earlier.module == d.module) {
                fprintf(stderr, "tavrek_bench: %s is loaded already as %s; give each build once\n",
                        file.c_str(), earlier.label.c_str());
                return 2;
            }
        d.getOriginal =
            reinterpret_cast<GetOriginalFn>(GetProcAddress(d.module, "QelResGetOriginal"));
        if (!d.getOriginal)
            Fail("QelResGetOriginal");
        d.timesFamily = TimeFamilyCalls(d.module);
        drivers.push_back(d);
    }
    // Builds of the same file name are told apart by their paths.
    for (size_t i = 0; i < drivers.size(); ++i)
        for (size_t j = 0; j < drivers.size(); ++j)
            if (i != j &&
                drivers[i].label == driverFiles[j].substr(driverFiles[j].find_last_of("/\\") + 1)) {
                drivers[i].label = driverFiles[i];
                break;
            }

    Family f;
    f.startup = reinterpret_cast<StartupFn>(Proc(BENCH_MODULE("QelClient"), "QelStartup"));
    f.control = reinterpret_cast<ControlFn>(Proc(BENCH_MODULE("QelClient"), "QelControl"));
    f.cleanup = reinterpret_cast<CleanupFn>(Proc(BENCH_MODULE("QelClient"), "QelCleanup"));
    f.alloc = reinterpret_cast<AllocFn>(Proc(BENCH_MODULE("QelCommon"), "QelAlloc"));
    f.freeAndClear = reinterpret_cast<FreeFn>(Proc(BENCH_MODULE("QelCommon"), "QelFreeAndClear"));
    f.replicaFolder =
        reinterpret_cast<ReplicaFolderFn>(Proc(BENCH_MODULE("QelCommon"), "QelGetReplicaFolder"));
    f.createList = reinterpret_cast<CreateListFn>(
        Proc(BENCH_MODULE("QelComputerItem"), "QelCreateComputerList"));
    f.deleteList = reinterpret_cast<DeleteListFn>(
        Proc(BENCH_MODULE("QelComputerItem"), "QelDeleteComputerList"));

    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    gFolder = std::string(cwd) + BENCH_SEP "bench-data";
    CreateDirectoryA(gFolder.c_str(), nullptr);
    CreateDirectoryA(Path("tmp").c_str(), nullptr);
    CreateDirectoryA(Path("replica").c_str(), nullptr);
    CreateDirectoryA(Path("replica" BENCH_SEP "COMPUTERLIST").c_str(), nullptr);
    SetEnvironmentVariableA("QELSTUB_JOURNAL", nullptr);
    SetEnvironmentVariableA("QELSTUB_LOG", nullptr);
    SetEnvironmentVariableA("QELSTUB_ACTIVE_FILE", Path("active.txt").c_str());
    SetEnvironmentVariableA("QELSTUB_REPLICA_ROOT", Path("replica").c_str());

    const LiveList typical = TypicalLive(smoke ? 200 : FillingLiveCount(f));
    const int liveCount = static_cast<int>(typical.size());
    WriteLive(typical);
    size_t largestBytes = 0;
    const LiveList largest = LargestLive(&largestBytes);
    if (!ReplyHoldsJust(f, largest))
        Fail("the stand-in's reply does not hold the largest live list its layout allows");

    const int bits = static_cast<int>(8 * sizeof(void *));
    printf("%d-bit program and records; live replies in a %d-byte buffer:\n", bits, kReplySize);
    printf("- typical: %d computers (12-character names, 16- or 17-character details)%s\n",
           liveCount, smoke ? "" : ", as many as fit");
    printf(
        "- largest: %zu computers (distinct names of 1 to %zu characters, no details), %zu bytes\n"
        "  at %zu + %zu bytes of table pointer and record per computer\n",
        largest.size(), largest.back().name.size(), largestBytes, sizeof(ComputerItem *),
        sizeof(ComputerItem));
    printf("%ld runs of each piece, interleaved; median (min-max)\n", runs);

    // The pairwise merge only with the typical list up to 100,000
    // entries: beyond, one of its runs takes minutes.
    struct Case {
        const LiveList *live;
        const char *name;
        int size;
    };
    const int size1 = givenSize ? static_cast<int>(givenSize) : smoke ? 1000 : 100000;
    std::vector<Case> cases = {{&typical, "typical", size1}};
    if (!givenSize && !smoke)
        cases.push_back({&typical, "typical", 1000000});
    cases.push_back({&largest, "largest", givenSize || smoke ? size1 : 1000000});
    for (const Case &c : cases) {
        const int size = c.size;
        WriteLive(*c.live);
        WriteLines(ReplicaFile(), ReplicaLines(size, *c.live));
        const std::string expected = ExpectedList(f);
        for (const Driver &d : drivers) {
            std::string list;
            DriverRequest(d, &list);
            if (list != expected) {
                fprintf(stderr, "tavrek_bench: %s: the list differs from the expected merge\n",
                        d.label.c_str());
                return 1;
            }
        }
        // One run of every piece after another, so that a noisy moment
        // hits all of them alike.
        std::vector<double> parse, fill, raw;
        std::vector<std::vector<double>> whole(drivers.size()), own(drivers.size()),
            ownPerRaw(drivers.size()), wholePerFloor(drivers.size());
        for (long r = 0; r < runs; ++r) {
            parse.push_back(Time([&] { FamilyParse(f); }));
            fill.push_back(Time([&] { ReplyFill(f); }));
            raw.push_back(RawWrite(expected));
            for (size_t i = 0; i < drivers.size(); ++i) {
                gInFamily = gInParse = 0;
                const double w = DriverRequest(drivers[i]);
                // Natively the family's share is taken from the runs beside.
                const double o =
                    drivers[i].timesFamily ? w - gInFamily : w - parse.back() - fill.back();
                whole[i].push_back(w);
                own[i].push_back(o);
                ownPerRaw[i].push_back(o / raw.back());
                const double p = drivers[i].timesFamily ? gInParse : parse.back();
                wholePerFloor[i].push_back(w / (p + raw.back()));
            }
        }
        printf("\n### %d replicated entries, %s live reply (%zu), list file %zu bytes\n\n", size,
               c.name, c.live->size(), expected.size());
        printf("| piece | ms |\n|---|---:|\n");
        printf("| family parse | %s |\n", Ms(SpreadOf(parse)).c_str());
        printf("| reply fill | %s |\n", Ms(SpreadOf(fill)).c_str());
        printf("| raw write (WriteFile, %zu KiB pieces) | %s |\n", kRawPiece / 1024,
               Ms(SpreadOf(raw)).c_str());
        if (c.live == &typical && size <= 100000) {
            const long pairRuns = std::min(runs, 3L);
            std::vector<double> pair;
            for (long r = 0; r < pairRuns; ++r)
                pair.push_back(Time([&] { PairwiseRequest(f, Path("pairwise.txt")); }));
            if (ReadAll(Path("pairwise.txt")) != expected) {
                fprintf(stderr, "tavrek_bench: the pairwise merge differs from the expected one\n");
                return 1;
            }
            const Spread p = SpreadOf(pair);
            printf("| pairwise merge, whole request (%ld runs) | %s |\n", pairRuns, Ms(p).c_str());
            for (size_t i = 0; i < drivers.size(); ++i)
                printf("| %s: pairwise / whole | %.0f |\n", drivers[i].label.c_str(),
                       p.median / SpreadOf(whole[i]).median);
        }
        printf(
            "\n| driver | whole ms | own part ms | own / raw write | whole / (parse + raw write) | heap peak KiB |\n");
        printf("|---|---:|---:|---:|---:|---:|\n");
        for (size_t i = 0; i < drivers.size(); ++i) {
            const long long peak = DriverHeapPeak(drivers[i]);
            char peakText[32] = "-";
            if (peak >= 0)
                snprintf(peakText, sizeof peakText, "%lld", peak / 1024);
            printf("| %s | %s | %s | %s | %s | %s |\n", drivers[i].label.c_str(),
                   Ms(SpreadOf(whole[i])).c_str(), Ms(SpreadOf(own[i])).c_str(),
                   Ratio(SpreadOf(ownPerRaw[i])).c_str(), Ratio(SpreadOf(wholePerFloor[i])).c_str(),
                   peakText);
        }
        fflush(stdout);
    }
    printf(
        "\nown part = whole request - the time inside the family's functions during it (under\n"
        "Windows; natively - family parse - reply fill of the same run); parse in the last column:\n"
        "the family's parse within the request itself (natively: beside it); heap peak = the driver's\n"
        "malloc and calloc at their peak plus the 256 KiB reply block\n");
    return 0;
}
