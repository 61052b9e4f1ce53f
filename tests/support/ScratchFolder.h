// The one way a test program removes files: only inside folders that this
// run created itself. The program's own folder is made fresh in the
// system's temporary folder at first use (never in the working folder, so
// a program run by hand leaves nothing where it was started); a test that
// writes on a disk it is given (a small full tmpfs) makes a folder of its
// own on it the same way. Every removal is checked against those folders:
// a path outside them, an empty or relative one, or one with ".." in it is
// refused and counted, so a run that tried shows as failed.
#pragma once

#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace scratch {

namespace detail {

struct State {
    std::vector<std::string> roots; // made by this run, absolute, no trailing separator
    std::string programRoot;        // Root(), once made
    int refusals = 0;
};
inline State &Get() {
    static State state;
    return state;
}

inline bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

inline bool IsAbsolute(const std::string &path) {
    return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           IsSeparator(path[2]);
}

inline bool HasDotDot(const std::string &path) {
    for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
        const bool startsPart = at == 0 || IsSeparator(path[at - 1]);
        const bool endsPart = at + 2 == path.size() || IsSeparator(path[at + 2]);
        if (startsPart && endsPart)
            return true;
    }
    return false;
}

inline std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && IsSeparator(path.back()))
        path.pop_back();
    return path;
}

// `path` is a root made by this run, or lies below one.
inline bool Owned(const std::string &path, bool rootItself) {
    if (!IsAbsolute(path) || HasDotDot(path))
        return false;
    for (const std::string &root : Get().roots) {
        if (path == root)
            return rootItself;
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
            path[root.size()] == '\\')
            return true;
    }
    return false;
}

inline bool Refuse(const char *what, const std::string &path) {
    ++Get().refusals;
    fprintf(stderr, "scratch: refused to %s \"%s\": not inside a folder this run made\n", what,
            path.c_str());
    return false;
}

// Everything below `folder`; links are removed, never followed.
inline bool RemoveContents(const std::string &folder) {
    bool removed = true;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::vector<std::pair<std::string, DWORD>> entries;
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..")
            entries.push_back({name, data.dwFileAttributes});
    } while (FindNextFileA(h, &data));
    FindClose(h);
    for (const auto &entry : entries) {
        const std::string child = folder + "\\" + entry.first;
        const bool isFolder = (entry.second & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(entry.second & FILE_ATTRIBUTE_REPARSE_POINT);
        if (isFolder)
            removed = RemoveContents(child) && RemoveDirectoryA(child.c_str()) && removed;
        else
            removed = DeleteFileA(child.c_str()) && removed;
    }
    return removed;
}

inline std::string ProgramName() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, n < sizeof path ? n : 0);
    name = name.substr(name.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace detail

// A new folder inside `parent`, made by this run and named after the
// program and the process; "" with the reason in *why if it cannot be
// made. `parent` must be an absolute path.
inline std::string MakeFolderIn(const std::string &parent, std::string *why) {
    const std::string base = detail::WithoutTrailingSeparators(parent);
    if (!detail::IsAbsolute(base) || detail::HasDotDot(base)) {
        *why = "\"" + parent + "\" is not an absolute path";
        return "";
    }
    const std::string stem = base + (detail::IsSeparator(base.back()) ? "" : "\\") + "tavrek-" +
                             detail::ProgramName() + "-" + std::to_string(GetCurrentProcessId());
    for (int n = 0; n < 100; ++n) {
        const std::string folder = n ? stem + "-" + std::to_string(n) : stem;
        // Only a folder that did not exist before counts as this run's.
        if (CreateDirectoryA(folder.c_str(), nullptr)) {
            detail::Get().roots.push_back(folder);
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            *why = "cannot make a folder in " + base + ", error " + std::to_string(GetLastError());
            return "";
        }
    }
    *why = "no free folder name in " + base;
    return "";
}

// The program's own folder in the system's temporary folder, made at
// first use. A program that cannot have one stops at once: it has nowhere
// safe to write.
inline const std::string &Root() {
    static const std::string root = [] {
        char temp[MAX_PATH];
        const DWORD n = GetTempPathA(sizeof temp, temp);
        std::string why;
        const std::string folder =
            n > 0 && n < sizeof temp ? MakeFolderIn(std::string(temp, n), &why) : "";
        if (folder.empty()) {
            fprintf(stderr, "scratch: no folder of its own for this test program: %s\n",
                    n > 0 && n < sizeof temp ? why.c_str() : "no temporary folder");
            exit(3);
        }
        detail::Get().programRoot = folder;
        return folder;
    }();
    return root;
}

// Removes a file, or a folder with everything below it, that lies inside a
// folder this run made. False if refused or not wholly removed.
inline bool Remove(const std::string &path) {
    const std::string p = detail::WithoutTrailingSeparators(path);
    if (!detail::Owned(p, false))
        return detail::Refuse("remove", path);
    const DWORD attributes = GetFileAttributesA(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return detail::RemoveContents(p) && RemoveDirectoryA(p.c_str());
    return DeleteFileA(p.c_str()) != 0;
}

// Everything inside `folder`, a folder this run made or one below it; the
// folder itself stays.
inline bool Empty(const std::string &folder) {
    const std::string p = detail::WithoutTrailingSeparators(folder);
    if (!detail::Owned(p, true))
        return detail::Refuse("empty", folder);
    return detail::RemoveContents(p);
}

// A folder made by MakeFolderIn, with everything in it; no longer this
// run's afterwards.
inline bool RemoveRoot(const std::string &folder) {
    std::vector<std::string> &roots = detail::Get().roots;
    for (size_t i = 0; i < roots.size(); ++i)
        if (roots[i] == folder) {
            const bool removed = detail::RemoveContents(folder) && RemoveDirectoryA(folder.c_str());
            roots.erase(roots.begin() + static_cast<long>(i));
            return removed;
        }
    return detail::Refuse("remove the folder", folder);
}

// Removals refused so far.
inline int Refusals() {
    return detail::Get().refusals;
}

// Root() if it has been made, else "".
inline const std::string &RootIfMade() {
    return detail::Get().programRoot;
}

} // namespace scratch
