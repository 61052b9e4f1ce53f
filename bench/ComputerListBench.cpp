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
// This file holds the options, the drivers, the cases and the report;
// the lists are made in BenchData.h, the family is called in
// BenchFamily.h, the references are in References.h and what is watched
// inside a request in DriverProbes.h.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchFamily.h"
#include "BenchRun.h"
#include "BenchStats.h"
#include "DriverProbes.h"
#include "References.h"
#include "Tavrek.h"

#pragma GCC diagnostic ignored "-Wcast-function-type" // GetProcAddress results

namespace {

using benchrun::Fail;
using benchrun::Path;
using benchrun::Time;
using benchstats::Number;
using benchstats::Spread;
using benchstats::SpreadOf;

struct Driver {
    std::string label;
    HMODULE module;
    QelResGetOriginalFn getOriginal;
    bool timesFamily; // its calls into the family are timed (DriverProbes.h)
};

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

// Runs the request and returns its seconds; keeps its list file in *keep
// if asked. The temporary file is removed after the timing, so that the
// folder does not fill.
double DriverRequest(const Driver &d, std::string *keep = nullptr) {
    std::string response = Path("response.txt");
    std::string temp = Path("tmp");
    char *argv[] = {const_cast<char *>("Tavrek.dll"), &response[0], &temp[0]};
    const double start = benchrun::Now();
    const int ok = d.getOriginal(3, argv);
    const double spent = benchrun::Now() - start;
    if (!ok)
        Fail("QelResGetOriginal failed");
    FILE *r = fopen(response.c_str(), "r");
    char line[MAX_PATH + 2] = "";
    if (r && fgets(line, sizeof line, r)) {
        line[strcspn(line, "\r\n")] = 0;
        if (keep)
            *keep = benchrun::ReadAll(line);
        DeleteFileA(line);
    }
    if (r)
        fclose(r);
    return spent;
}

// The drivers named (default: Tavrek beside this program), loaded, with
// their calls into the family timed where their imports can be patched.
std::vector<Driver> LoadDrivers(std::vector<std::string> driverFiles) {
    if (driverFiles.empty()) {
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        const std::string dir(exe);
        driverFiles.push_back(dir.substr(0, dir.find_last_of('\\')) + "\\Tavrek.dll");
    }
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
                exit(2);
            }
        d.getOriginal =
            reinterpret_cast<QelResGetOriginalFn>(GetProcAddress(d.module, "QelResGetOriginal"));
        if (!d.getOriginal)
            Fail("QelResGetOriginal");
        d.timesFamily = probes::TimeFamilyCalls(d.module);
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
    return drivers;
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

    const std::vector<Driver> drivers = LoadDrivers(driverFiles);

    const benchfamily::Family f = benchfamily::Bind();

    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    benchrun::gFolder = std::string(cwd) + "\\bench-data";
    CreateDirectoryA(benchrun::gFolder.c_str(), nullptr);
    CreateDirectoryA(Path("tmp").c_str(), nullptr);
    CreateDirectoryA(Path("replica").c_str(), nullptr);
    CreateDirectoryA(Path("replica\\COMPUTERLIST").c_str(), nullptr);
    SetEnvironmentVariableA("QELSTUB_JOURNAL", nullptr);
    SetEnvironmentVariableA("QELSTUB_LOG", nullptr);
    SetEnvironmentVariableA("QELSTUB_ACTIVE_FILE", Path("active.txt").c_str());
    SetEnvironmentVariableA("QELSTUB_REPLICA_ROOT", Path("replica").c_str());

    const benchdata::Entries typical =
        benchdata::TypicalLive(smoke ? 200 : benchfamily::FillingLiveCount(f));
    const int liveCount = static_cast<int>(typical.size());
    benchfamily::WriteLive(typical);
    size_t largestBytes = 0;
    const benchdata::Entries largest =
        benchdata::LargestLive(benchfamily::kReplySize, &largestBytes);
    if (!benchfamily::ReplyHoldsJust(f, largest))
        Fail("the stand-in's reply does not hold the largest live list its layout allows");

    const int bits = static_cast<int>(8 * sizeof(void *));
    printf("%d-bit program and records; live replies in a %d-byte buffer:\n", bits,
           benchfamily::kReplySize);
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
        const benchdata::Entries *live;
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
        benchfamily::WriteLive(*c.live);
        benchfamily::WriteReplica(benchdata::Replica(size, *c.live));
        const std::string expected = references::ExpectedList(f);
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
            parse.push_back(Time([&] { benchfamily::Parse(f); }));
            fill.push_back(Time([&] { benchfamily::ReplyFill(f); }));
            raw.push_back(references::RawWrite(expected));
            for (size_t i = 0; i < drivers.size(); ++i) {
                probes::gInFamily = probes::gInParse = 0;
                const double w = DriverRequest(drivers[i]);
                // Without the family's calls timed, its share is taken
                // from the runs beside.
                const double o =
                    drivers[i].timesFamily ? w - probes::gInFamily : w - parse.back() - fill.back();
                whole[i].push_back(w);
                own[i].push_back(o);
                ownPerRaw[i].push_back(o / raw.back());
                const double p = drivers[i].timesFamily ? probes::gInParse : parse.back();
                wholePerFloor[i].push_back(w / (p + raw.back()));
            }
        }
        printf("\n### %d replicated entries, %s live reply (%zu), list file %zu bytes\n\n", size,
               c.name, c.live->size(), expected.size());
        printf("| piece | ms |\n|---|---:|\n");
        printf("| family parse | %s |\n", Ms(SpreadOf(parse)).c_str());
        printf("| reply fill | %s |\n", Ms(SpreadOf(fill)).c_str());
        printf("| raw write (WriteFile, %zu KiB pieces) | %s |\n", references::kRawPiece / 1024,
               Ms(SpreadOf(raw)).c_str());
        if (c.live == &typical && size <= 100000) {
            const long pairRuns = std::min(runs, 3L);
            std::vector<double> pair;
            for (long r = 0; r < pairRuns; ++r)
                pair.push_back(Time([&] { references::PairwiseRequest(f, Path("pairwise.txt")); }));
            if (benchrun::ReadAll(Path("pairwise.txt")) != expected) {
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
            // The driver's heap plus the reply block.
            const long long peak =
                probes::HeapPeak(drivers[i].module, [&] { DriverRequest(drivers[i]); });
            char peakText[32] = "-";
            if (peak >= 0)
                snprintf(peakText, sizeof peakText, "%lld",
                         (peak + benchfamily::kReplySize) / 1024);
            printf("| %s | %s | %s | %s | %s | %s |\n", drivers[i].label.c_str(),
                   Ms(SpreadOf(whole[i])).c_str(), Ms(SpreadOf(own[i])).c_str(),
                   Ratio(SpreadOf(ownPerRaw[i])).c_str(), Ratio(SpreadOf(wholePerFloor[i])).c_str(),
                   peakText);
        }
        fflush(stdout);
    }
    printf("\nown part = whole request - the time inside the family's functions during it (a\n"
           "driver whose imports cannot be patched: - family parse - reply fill of the same run);\n"
           "parse in the last column: the family's parse within the request itself (else beside\n"
           "it); heap peak = the driver's malloc and calloc at their peak plus the 256 KiB reply\n"
           "block\n");
    return 0;
}
