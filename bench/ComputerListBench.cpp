// How long one get-original request takes for large lists, against the
// pairwise merge and against the least the request can cost.
//
//   tavrek_bench [--smoke] [--runs N]
//   tavrek_bench --only driver|pairwise|floor --size N [--runs N]
//
// --only runs one of the three for one size of replicated list, e.g. under
// callgrind; its lists stay in bench-data/ for other tools to read.
// Runs in the current folder, which it fills with its lists and outputs.
#ifdef _WIN32
#include <windows.h>
#define BENCH_SEP "\\"
#define BENCH_MODULE(name) name ".dll"
#else
#include "TavrekPlatform.h"
#include <chrono>
#define BENCH_SEP "/"
#define BENCH_MODULE(name) name ".so"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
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
    GetOriginalFn getOriginal;
    StartupFn startup;
    ControlFn control;
    CleanupFn cleanup;
    AllocFn alloc;
    FreeFn freeAndClear;
    ReplicaFolderFn replicaFolder;
    CreateListFn createList;
    DeleteListFn deleteList;
};

constexpr int kReplySize = 256 * 1024;

std::string gFolder;

std::string Path(const std::string &name) { return gFolder + BENCH_SEP + name; }

#ifndef _WIN32
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
#else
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
#endif

template <typename F> double Median(int runs, F f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = Now();
        f();
        times.push_back(Now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Fail(const char *what) {
    fprintf(stderr, "tavrek_bench: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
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

std::vector<std::string> LiveLines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(Fixed("seen 2026-12-", i, 16) + "\t" + Fixed("HOST-", i, 12));
    return lines;
}

// The largest live list with 12-character names and 16-character details
// whose reply fits the driver's buffer.
int FillingLiveCount(const Family &f) {
    void *buffer = f.alloc(kReplySize);
    int low = 1, high = 20000;
    while (low < high) {
        int mid = (low + high + 1) / 2;
        WriteLines(Path("active.txt"), LiveLines(mid));
        ControlRequest r = {};
        r.cbSize = sizeof r;
        r.ResType = "ACTIVECOMPUTERLIST";
        r.pBuffer = buffer;
        r.cbBuffer = kReplySize;
        f.startup();
        int ok = f.control(&r);
        f.cleanup();
        if (ok)
            low = mid;
        else
            high = mid - 1;
    }
    f.freeAndClear(&buffer, 0);
    return low;
}

// Half the entries name live computers in lower case, half are gone.
std::vector<std::string> ReplicaLines(int count, int liveCount) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (i % 2 == 0) {
            name = Fixed("host-", (i / 2) % liveCount, 12);
        } else {
            name = Fixed("GONE-", i, 12);
        }
        lines.push_back(Fixed("seen 2025-06-", i, 16) + "\t" + name);
    }
    return lines;
}

// The request as the driver makes it, but with the merge by its
// definition: each replicated name against every live name.
void PairwiseRequest(const Family &f, const std::string &out) {
    ComputerList *live = static_cast<ComputerList *>(f.alloc(kReplySize));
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
    if (!f.control(&r))
        Fail("live query failed");
    f.cleanup();

    char folder[MAX_PATH];
    if (!f.replicaFolder(folder, 0, "COMPUTERLIST"))
        Fail("no replica folder");
    std::string path = std::string(folder) + "ComputerList.txt";
    FILE *in = fopen(path.c_str(), "r");
    ComputerList *replica = nullptr;
    if (!in || !f.createList(in, &replica))
        Fail("replicated list not read");
    fclose(in);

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

// The least a request costs outside the merge: the family's parse of the
// replicated file and a plain copy of its lines into a text-mode file.
void Floor(const Family &f, const std::string &replicaFile, const std::string &out) {
    FILE *in = fopen(replicaFile.c_str(), "r");
    ComputerList *replica = nullptr;
    if (!in || !f.createList(in, &replica))
        Fail("replicated list not read");
    fclose(in);
    f.deleteList(&replica);

    in = fopen(replicaFile.c_str(), "r");
    FILE *o = fopen(out.c_str(), "w");
    char line[4096];
    while (fgets(line, sizeof line, in))
        fputs(line, o);
    fclose(o);
    fclose(in);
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

// Runs the request; keeps its list file in *keep if asked, else removes it.
void DriverRequest(const Family &f, std::string *keep = nullptr) {
    std::string response = Path("response.txt");
    std::string temp = Path("tmp");
    char *argv[] = {const_cast<char *>("Tavrek.dll"), &response[0], &temp[0]};
    if (!f.getOriginal(3, argv))
        Fail("QelResGetOriginal failed");
    // One temporary file a run: remove it again.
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
}

FARPROC Proc(const char *dll, const char *name) {
    FARPROC p = GetProcAddress(GetModuleHandleA(dll), name);
    if (!p)
        Fail(name);
    return p;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    int runs = 5;
    const char *only = nullptr;
    int onlySize = 100000;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "--size") && i + 1 < argc)
            onlySize = atoi(argv[++i]);
    }
    if (smoke)
        runs = 1;

    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of(BENCH_SEP[0]));
    HMODULE driver = LoadLibraryA((dir + BENCH_SEP BENCH_MODULE("Tavrek")).c_str());
    if (!driver)
        Fail("cannot load Tavrek.dll");

    Family f;
    f.getOriginal = reinterpret_cast<GetOriginalFn>(GetProcAddress(driver, "QelResGetOriginal"));
    f.startup = reinterpret_cast<StartupFn>(Proc(BENCH_MODULE("QelClient"), "QelStartup"));
    f.control = reinterpret_cast<ControlFn>(Proc(BENCH_MODULE("QelClient"), "QelControl"));
    f.cleanup = reinterpret_cast<CleanupFn>(Proc(BENCH_MODULE("QelClient"), "QelCleanup"));
    f.alloc = reinterpret_cast<AllocFn>(Proc(BENCH_MODULE("QelCommon"), "QelAlloc"));
    f.freeAndClear = reinterpret_cast<FreeFn>(Proc(BENCH_MODULE("QelCommon"), "QelFreeAndClear"));
    f.replicaFolder = reinterpret_cast<ReplicaFolderFn>(Proc(BENCH_MODULE("QelCommon"), "QelGetReplicaFolder"));
    f.createList = reinterpret_cast<CreateListFn>(Proc(BENCH_MODULE("QelComputerItem"), "QelCreateComputerList"));
    f.deleteList = reinterpret_cast<DeleteListFn>(Proc(BENCH_MODULE("QelComputerItem"), "QelDeleteComputerList"));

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

    const int liveCount = smoke ? 200 : FillingLiveCount(f);
    WriteLines(Path("active.txt"), LiveLines(liveCount));
    const std::string replicaPath = Path("replica" BENCH_SEP "COMPUTERLIST" BENCH_SEP "ComputerList.txt");
    if (only) {
        WriteLines(replicaPath, ReplicaLines(onlySize, liveCount));
        double t = 0; // Fail() does not return
        if (!strcmp(only, "driver"))
            t = Median(runs, [&] { DriverRequest(f); });
        else if (!strcmp(only, "pairwise"))
            t = Median(runs, [&] { PairwiseRequest(f, Path("pairwise.txt")); });
        else if (!strcmp(only, "floor"))
            t = Median(runs, [&] { Floor(f, replicaPath, Path("floor.txt")); });
        else
            Fail("--only takes driver, pairwise or floor");
        printf("%s: %d live, %d replicated, median of %d runs %.4f s\n", only, liveCount, onlySize,
               runs, t);
        return 0;
    }
    printf("live reply: %d computers (12-character names, 16-character details) in a %d-byte buffer\n",
           liveCount, kReplySize);
    printf("medians of %d runs, seconds\n\n", runs);
    printf("| replicated | driver | pairwise | floor | driver/floor | pairwise/driver |\n");
    printf("|---:|---:|---:|---:|---:|---:|\n");

    const std::vector<int> sizes = smoke ? std::vector<int>{1000} : std::vector<int>{10000, 100000, 1000000};
    const std::string replicaFile = Path("replica" BENCH_SEP "COMPUTERLIST" BENCH_SEP "ComputerList.txt");
    double driverAt100k = 0, driverAt1m = 0;
    for (int size : sizes) {
        WriteLines(replicaFile, ReplicaLines(size, liveCount));
        double driverTime = Median(runs, [&] { DriverRequest(f); });
        double floorTime = Median(runs, [&] { Floor(f, replicaFile, Path("floor.txt")); });
        double pairTime = 0;
        if (size <= 100000) {
            pairTime = Median(runs, [&] { PairwiseRequest(f, Path("pairwise.txt")); });
            std::string driverList;
            DriverRequest(f, &driverList);
            if (driverList != ReadAll(Path("pairwise.txt"))) {
                fprintf(stderr, "tavrek_bench: the driver's list differs from the pairwise merge's\n");
                return 1;
            }
        }
        if (size == 100000)
            driverAt100k = driverTime;
        if (size == 1000000)
            driverAt1m = driverTime;
        char pairText[32] = "-", ratioText[32] = "-";
        if (pairTime > 0) {
            snprintf(pairText, sizeof pairText, "%.4f", pairTime);
            snprintf(ratioText, sizeof ratioText, "%.1f", pairTime / driverTime);
        }
        printf("| %d | %.4f | %s | %.4f | %.2f | %s |\n", size, driverTime, pairText, floorTime,
               driverTime / floorTime, ratioText);
        fflush(stdout);
    }
    if (driverAt100k > 0 && driverAt1m > 0)
        printf("\ndriver growth from 100,000 to 1,000,000 replicated entries: %.1f-fold\n",
               driverAt1m / driverAt100k);
    return 0;
}
