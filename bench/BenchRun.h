// What every piece of the Windows benchmark uses: the clock, the folder
// the run fills with its lists and outputs, and the end of a run that
// cannot go on.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace benchrun {

inline double Now() {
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

[[noreturn]] inline void Fail(const char *what) {
    fprintf(stderr, "tavrek_bench: %s (error %lu)\n", what,
            static_cast<unsigned long>(GetLastError()));
    exit(1);
}

// The run's folder, set once at the start.
inline std::string gFolder;

inline std::string Path(const std::string &name) {
    return gFolder + "\\" + name;
}

inline void WriteLines(const std::string &path, const std::vector<std::string> &lines) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        Fail("cannot write a list");
    for (const std::string &line : lines)
        fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

inline std::string ReadAll(const std::string &path) {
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

} // namespace benchrun
