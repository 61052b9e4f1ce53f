// What both benchmarks share: the spread of a piece's timings, and the
// whole numbers of their options.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace benchstats {

// min, median and max of the samples.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

// A whole number in [low, high], or false.
inline bool Number(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || v < low || v > high)
        return false;
    *value = v;
    return true;
}

} // namespace benchstats
