// The test programs' one file helper: whole files in and out by plain C
// stdio, folders, lines as text mode writes them, and standard output sent
// to a file. Windows API (under Wine).
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// msvcrt's text mode writes LF as CR LF.
#define TAVREK_TEXT_EOL "\r\n"

namespace testfiles {

// The folder of the running program, where the build puts every program
// and DLL.
inline std::string ProgramFolder() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/"));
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

// Binary; the test fails unless the file was written whole.
inline void WriteBytes(const std::string &path, const std::string &bytes) {
    ASSERT_TRUE(TryWriteBytes(path, bytes)) << path;
}

// Anything at `path`: a file or a folder.
inline bool PathExists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
// A file at `path`, not a folder.
inline bool FileExists(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Calls visit(name, data) for each entry of `folder` but "." and "..".
template <typename Visit> inline void ForEachEntry(const std::string &folder, Visit visit) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..")
            visit(name, data);
    } while (FindNextFileA(h, &data));
    FindClose(h);
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> FilesIn(const std::string &folder) {
    std::vector<std::string> names;
    ForEachEntry(folder,
                 [&](const std::string &name, const WIN32_FIND_DATAA &) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the folders in a folder, sorted.
inline std::vector<std::string> FoldersIn(const std::string &folder) {
    std::vector<std::string> names;
    ForEachEntry(folder, [&](const std::string &name, const WIN32_FIND_DATAA &data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            names.push_back(name);
    });
    std::sort(names.begin(), names.end());
    return names;
}

// Every folder of an absolute path ("C:\\a\\b") made that is missing.
inline void MakeFolders(const std::string &path) {
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '\\')
            CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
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

// Standard output of the process sent to a file for the object's life, in
// text mode, as a host that names no response file may have it. Whatever
// is still in the stream's buffer at the end belongs to the file. The
// stream's error indicator is left as the writes left it, so that a test
// can see what the next request makes of it.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string &path) {
        fflush(stdout);
        saved_ = _dup(_fileno(stdout));
        const int fd =
            _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
        if (fd < 0)
            return;
        redirected_ = _dup2(fd, _fileno(stdout)) == 0;
        _close(fd);
    }
    ~StdoutToFile() {
        fflush(stdout);
        if (saved_ >= 0) {
            _dup2(saved_, _fileno(stdout));
            _close(saved_);
        }
    }
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;

    bool ok() const { return saved_ >= 0 && redirected_; }

private:
    int saved_ = -1;
    bool redirected_ = false;
};

} // namespace testfiles
