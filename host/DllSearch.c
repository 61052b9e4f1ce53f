/* Where the DLLs a driver needs are taken from. */

#include <stdio.h>
#include <string.h>

#include "DllSearch.h"

/* How deep a chain of DLLs needing DLLs is followed. */
#define MAX_DEPTH 4

int IsFile(const char *path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void JoinPath(const char *folder, const char *name, char *out, size_t size) {
    const size_t length = strlen(folder);
    const int ends = length > 0 && (folder[length - 1] == '\\' || folder[length - 1] == '/');
    snprintf(out, size, "%s%s%s", folder, ends ? "" : "\\", name);
}

/* A folder named from a drive's root, a share (\\server\share) or as a
   path of the system's own form (\\?\, \\.\): not one found from the
   current folder. */
static int IsAbsoluteFolder(const char *folder) {
    return (folder[0] && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
           (folder[0] == '\\' && folder[1] == '\\');
}

/* PATH's folders of one kind, each NUL-terminated, an empty text after
   the last; an overlong PATH gives none. */
static const char *PathFolders(int absolute) {
    static char folders[2][32768 + 2];
    static int read;
    if (!read) {
        read = 1;
        static char path[32768];
        const DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
        char *to[2] = {folders[0], folders[1]};
        if (n > 0 && n < sizeof path) {
            for (char *folder = strtok(path, ";"); folder; folder = strtok(NULL, ";")) {
                const int kind = IsAbsoluteFolder(folder);
                const size_t length = strlen(folder);
                memcpy(to[kind], folder, length + 1);
                to[kind] += length + 1;
            }
        }
        *to[0] = *to[1] = '\0';
    }
    return folders[absolute ? 1 : 0];
}

const char *AbsolutePathFolders(void) {
    return PathFolders(1);
}

const char *RelativePathFolders(void) {
    return PathFolders(0);
}

/* A DLL of the system: in the system's folder, or one of the names the
   system resolves itself. Those the system's own search finds. */
static int IsSystemDll(const char *name) {
    if (_strnicmp(name, "api-ms-", 7) == 0 || _strnicmp(name, "ext-ms-", 7) == 0)
        return 1;
    char system[MAX_PATH], path[MAX_PATH + PE_MAX_NAME];
    const UINT n = GetSystemDirectoryA(system, sizeof system);
    if (n == 0 || n >= sizeof system)
        return 0;
    JoinPath(system, name, path, sizeof path);
    return IsFile(path);
}

/* The first file `name` beside qelhost, then in PATH's absolute folders
   in their order; 0 when there is none. */
static int FindDll(const char *name, char *path, size_t size) {
    char host[MAX_PATH];
    HostFolder(host, sizeof host);
    if (host[0]) {
        JoinPath(host, name, path, size);
        if (IsFile(path))
            return 1;
    }
    for (const char *folder = AbsolutePathFolders(); *folder; folder += strlen(folder) + 1) {
        JoinPath(folder, name, path, size);
        if (IsFile(path))
            return 1;
    }
    path[0] = '\0';
    return 0;
}

static int Listed(const NeededDlls *needed, const char *name) {
    for (int i = 0; i < needed->count; ++i)
        if (SameWord(needed->dlls[i].name, name))
            return 1;
    return 0;
}

/* The DLLs `image` names, not yet listed, each after those it needs. */
static void Walk(const char *image, const char *neededBy, NeededDlls *needed, int depth,
                 char (*visiting)[PE_MAX_NAME]) {
    static PeImage images[MAX_DEPTH + 1];
    PeImage *read = &images[depth];
    if (PeRead(image, read) != PE_OK)
        return;
    for (int i = 0; i < read->importCount && needed->count < MAX_NEEDED_DLLS; ++i) {
        const char *name = read->imports[i];
        int cycle = 0;
        for (int v = 0; v < depth; ++v)
            cycle |= SameWord(visiting[v], name);
        if (cycle || Listed(needed, name) || IsSystemDll(name))
            continue;
        char path[MAX_PATH * 2];
        const int found = FindDll(name, path, sizeof path);
        if (found && depth < MAX_DEPTH) {
            snprintf(visiting[depth], PE_MAX_NAME, "%s", name);
            Walk(path, name, needed, depth + 1, visiting);
            if (Listed(needed, name) || needed->count == MAX_NEEDED_DLLS)
                continue;
        }
        NeededDll *dll = &needed->dlls[needed->count++];
        snprintf(dll->name, sizeof dll->name, "%s", name);
        snprintf(dll->neededBy, sizeof dll->neededBy, "%s", neededBy);
        snprintf(dll->path, sizeof dll->path, "%s", found ? path : "");
    }
}

void FindNeededDlls(const char *driver, NeededDlls *needed) {
    static char visiting[MAX_DEPTH + 1][PE_MAX_NAME];
    memset(needed, 0, sizeof *needed);
    Walk(driver, "the driver", needed, 0, visiting);
}
