// What the benchmark watches inside a driver's request, through the
// driver's import table (tests/support/ImportPatch.h): its heap at its
// peak, and the time it spends inside the family's functions.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <map>

#include "BenchFamily.h"
#include "BenchRun.h"
#include "ImportPatch.h"

namespace probes {

// The heap: the driver's malloc, calloc and free, counted.
typedef void *(__cdecl *MallocFn)(size_t);
typedef void *(__cdecl *CallocFn)(size_t, size_t);
typedef void(__cdecl *FreeHeapFn)(void *);
inline MallocFn gMalloc;
inline CallocFn gCalloc;
inline FreeHeapFn gFree;
inline std::map<void *, size_t> *gBlocks;
inline size_t gHeld, gPeak;

inline void Held(void *p, size_t size) {
    (*gBlocks)[p] = size;
    gHeld += size;
    gPeak = std::max(gPeak, gHeld);
}
inline void *__cdecl CountingMalloc(size_t size) {
    void *p = gMalloc(size);
    if (p)
        Held(p, size);
    return p;
}
inline void *__cdecl CountingCalloc(size_t count, size_t size) {
    void *p = gCalloc(count, size);
    if (p)
        Held(p, count * size);
    return p;
}
inline void __cdecl CountingFree(void *p) {
    auto it = gBlocks->find(p);
    if (it != gBlocks->end()) {
        gHeld -= it->second;
        gBlocks->erase(it);
    }
    gFree(p);
}

// The peak bytes of the driver's malloc and calloc during request();
// -1 when its malloc and free cannot be counted (calloc it may not use).
template <typename F> long long HeapPeak(HMODULE driver, F request) {
    const ImportPatchRow rows[] = {
        {"msvcrt.dll", "malloc", &CountingMalloc, &gMalloc},
        {"msvcrt.dll", "free", &CountingFree, &gFree},
        {"msvcrt.dll", "calloc", &CountingCalloc, &gCalloc},
    };
    ImportPatches patches(driver, rows);
    if (!patches.applied(0) || !patches.applied(1))
        return -1;
    std::map<void *, size_t> blocks;
    gBlocks = &blocks;
    gHeld = gPeak = 0;
    request();
    gBlocks = nullptr;
    return static_cast<long long>(gPeak);
}

// The family's time: wrappers of its functions patched into a driver's
// import table add the seconds of every call to gInFamily, those of the
// replicated list's parse and release also to gInParse. The whole request
// less gInFamily is the driver's own part, measured within the request.
inline double gInFamily, gInParse;
struct FamilyFunctions {
    benchfamily::AllocFn alloc;
    benchfamily::StartupFn startup;
    benchfamily::ControlFn control;
    benchfamily::CleanupFn cleanup;
    benchfamily::FreeFn freeAndClear;
    benchfamily::ReplicaFolderFn replicaFolder;
    benchfamily::CreateListFn createList;
    benchfamily::DeleteListFn deleteList;
};
inline FamilyFunctions gReal;

template <typename F> auto Timed(double *extra, F call) {
    const double start = benchrun::Now();
    auto result = call();
    const double spent = benchrun::Now() - start;
    gInFamily += spent;
    if (extra)
        *extra += spent;
    return result;
}
inline void *TimedAlloc(int size) {
    return Timed(nullptr, [&] { return gReal.alloc(size); });
}
inline int TimedStartup() {
    return Timed(nullptr, [&] { return gReal.startup(); });
}
inline int TimedControl(ControlRequest *r) {
    return Timed(nullptr, [&] { return gReal.control(r); });
}
inline void TimedCleanup() {
    Timed(nullptr, [&] { return gReal.cleanup(), 0; });
}
inline void TimedFree(void **p, uint32_t flags) {
    Timed(nullptr, [&] { return gReal.freeAndClear(p, flags), 0; });
}
inline int TimedReplicaFolder(char *folder, uint32_t flags, const char *name) {
    return Timed(nullptr, [&] { return gReal.replicaFolder(folder, flags, name); });
}
inline int TimedCreateList(FILE *stream, ComputerList **list) {
    return Timed(&gInParse, [&] { return gReal.createList(stream, list); });
}
inline void TimedDeleteList(ComputerList **list) {
    Timed(&gInParse, [&] { return gReal.deleteList(list), 0; });
}

// Patches for the life of the program; false, and none, if any import is
// missing. The originals are the same family functions for every driver.
inline bool TimeFamilyCalls(HMODULE driver) {
    FamilyFunctions real = {};
    const ImportPatchRow rows[] = {
        {"QelCommon.dll", "QelAlloc", &TimedAlloc, &real.alloc},
        {"QelClient.dll", "QelStartup", &TimedStartup, &real.startup},
        {"QelClient.dll", "QelControl", &TimedControl, &real.control},
        {"QelClient.dll", "QelCleanup", &TimedCleanup, &real.cleanup},
        {"QelCommon.dll", "QelFreeAndClear", &TimedFree, &real.freeAndClear},
        {"QelCommon.dll", "QelGetReplicaFolder", &TimedReplicaFolder, &real.replicaFolder},
        {"QelComputerItem.dll", "QelCreateComputerList", &TimedCreateList, &real.createList},
        {"QelComputerItem.dll", "QelDeleteComputerList", &TimedDeleteList, &real.deleteList},
    };
    ImportPatches *patches = new ImportPatches(driver, rows);
    if (!patches->applied()) {
        delete patches;
        return false;
    }
    gReal = real;
    return true; // patches kept
}

} // namespace probes
