// Small file helpers the test programs share: plain C stdio for the bytes,
// no test framework.
#pragma once

#include "TestPlatform.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace testfiles {

// The folder of the running program, where the build puts every program
// and DLL.
inline std::string ProgramFolder() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of(TAVREK_SEP "/"));
}

// The whole file as it is on disk; false if it cannot be opened.
inline bool TryReadBytes(const std::string &path, std::string &bytes) {
    bytes.clear();
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return true;
}

// The whole file as it is on disk; "" if it is missing.
inline std::string ReadBytes(const std::string &path) {
    std::string bytes;
    TryReadBytes(path, bytes);
    return bytes;
}

// Binary; false unless the file was opened, written whole and closed.
inline bool TryWriteBytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && written;
}

// Split on "\n"; a CR before it is kept, for tests of what text mode wrote.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Split on "\n" with one CR before it dropped: the lines as a reader of
// text mode sees them.
inline std::vector<std::string> LinesWithoutCR(const std::string &text) {
    std::vector<std::string> lines = Lines(text);
    for (std::string &line : lines)
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    return lines;
}

} // namespace testfiles
