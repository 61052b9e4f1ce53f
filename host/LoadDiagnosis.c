/* Loading a driver, and telling why it does not load. */

#include <stdio.h>
#include <string.h>

#include "LoadDiagnosis.h"
#include "PeImage.h"

/* "WHAT is a 64-bit x64 DLL ('WHERE'), and this qelhost.exe is 32-bit x86". */
static void PrintMachineMismatch(const char *what, unsigned machine, const char *where) {
    char a[32], b[32];
    fprintf(stderr, "qelhost: %s is a %s DLL", what, PeMachineName(machine, a, sizeof a));
    if (where)
        fprintf(stderr, " ('%s')", where);
    fprintf(stderr, ", and this " HOST_FILE " is %s\n", PeMachineName(HOST_MACHINE, b, sizeof b));
}

/* Why the DLLs a driver imports do not load: each is tried as the loader
   would find it (LoadLibraryExA by name), and one that fails is looked
   for on the search path and, when found, looked into. */

#define MAX_FINDINGS 16
#define MAX_DEPTH 4

typedef struct Diagnosis {
    /* DLLs to put beside qelhost: missing ones and ones of another
       machine, the latter with "a 32-bit x86 " before the name. */
    char toPlace[MAX_FINDINGS][PE_MAX_NAME + 32];
    int toPlaceCount;
    char visited[MAX_FINDINGS * 4][PE_MAX_NAME];
    int visitedCount;
    int findings;
} Diagnosis;

static void FolderOf(const char *path, char *folder, size_t size) {
    snprintf(folder, size, "%s", path);
    char *end = strrchr(folder, '\\');
    char *slash = strrchr(folder, '/');
    if (!end || (slash && slash > end))
        end = slash;
    if (end)
        *end = '\0';
    else
        snprintf(folder, size, ".");
}

static int AlreadySeen(Diagnosis *d, const char *name) {
    for (int i = 0; i < d->visitedCount; ++i)
        if (SameWord(d->visited[i], name))
            return 1;
    if (d->visitedCount < MAX_FINDINGS * 4)
        snprintf(d->visited[d->visitedCount++], PE_MAX_NAME, "%s", name);
    return 0;
}

static void ToPlace(Diagnosis *d, const char *name, int otherMachine) {
    char machine[32];
    if (d->toPlaceCount < MAX_FINDINGS)
        snprintf(d->toPlace[d->toPlaceCount++], sizeof d->toPlace[0], "%s%s%s%s",
                 otherMachine ? "a " : "",
                 otherMachine ? PeMachineName(HOST_MACHINE, machine, sizeof machine) : "",
                 otherMachine ? " " : "", name);
}

/* "A", "A and B", "A, B and C". */
static void PrintList(const char *const *items, int count) {
    for (int i = 0; i < count; ++i)
        fprintf(stderr, "%s%s", i == 0 ? "" : i + 1 == count ? " and " : ", ", items[i]);
}

/* A folder named from a drive's root or a share: not one found from the
   current folder. */
static int IsAbsoluteFolder(const char *folder) {
    return (folder[0] && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
           (folder[0] == '\\' && folder[1] == '\\');
}

/* PATH's absolute folders, each in `folders`, NUL between them, two NULs
   at the end; relative ones and an overlong PATH's are left out. */
static const char *PathFolders(void) {
    static char folders[32768 + 2];
    static int read;
    if (read)
        return folders;
    read = 1;
    static char path[32768];
    const DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return folders;
    char *to = folders;
    for (char *folder = strtok(path, ";"); folder; folder = strtok(NULL, ";")) {
        if (!IsAbsoluteFolder(folder))
            continue;
        const size_t length = strlen(folder);
        memcpy(to, folder, length + 1);
        to += length + 1;
    }
    *to = '\0';
    return folders;
}

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFn)(DWORD flags);
typedef void *(WINAPI *AddDllDirectoryFn)(const WCHAR *folder);

void RestrictDllSearch(void) {
    /* Windows then leaves the current folder out of its search order; an
       older system, and Wine, which takes "" for no folder set, keep it
       without the default directories below. */
    SetDllDirectoryA("");
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const SetDefaultDllDirectoriesFn setDefault =
        (SetDefaultDllDirectoriesFn)(void (*)(void))GetProcAddress(kernel32,
                                                                   "SetDefaultDllDirectories");
    const AddDllDirectoryFn add =
        (AddDllDirectoryFn)(void (*)(void))GetProcAddress(kernel32, "AddDllDirectory");
    if (!setDefault || !add)
        return;
    for (const char *folder = PathFolders(); *folder; folder += strlen(folder) + 1) {
        WCHAR wide[MAX_PATH * 4];
        if (MultiByteToWideChar(CP_ACP, 0, folder, -1, wide, MAX_PATH * 4) > 0)
            add(wide);
    }
    setDefault(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
               LOAD_LIBRARY_SEARCH_SYSTEM32);
}

/* The folders RestrictDllSearch leaves, for SearchPathA: qelhost's, the
   system's, PATH's absolute ones. */
static const char *DllSearchPath(void) {
    static char path[32768 + 3 * MAX_PATH];
    if (path[0])
        return path;
    char host[MAX_PATH], system[MAX_PATH];
    HostFolder(host, sizeof host);
    if (!GetSystemDirectoryA(system, sizeof system))
        system[0] = '\0';
    size_t n = (size_t)snprintf(path, sizeof path, "%s;%s", host, system);
    for (const char *folder = PathFolders(); *folder && n < sizeof path;
         folder += strlen(folder) + 1)
        n += (size_t)snprintf(path + n, sizeof path - n, ";%s", folder);
    return path;
}

static void WalkImports(const char *path, const char *neededBy, Diagnosis *d, int depth) {
    static PeImage images[MAX_DEPTH + 1];
    PeImage *image = &images[depth];
    if (PeRead(path, image) != PE_OK)
        return;
    const char *missing[PE_MAX_IMPORTS];
    int missingCount = 0;
    for (int i = 0; i < image->importCount; ++i) {
        const char *name = image->imports[i];
        if (AlreadySeen(d, name))
            continue;
        HMODULE module = LoadLibraryExA(name, NULL, 0);
        if (module) {
            FreeLibrary(module);
            continue;
        }
        const DWORD error = GetLastError();
        char found[MAX_PATH];
        const DWORD n = SearchPathA(DllSearchPath(), name, NULL, sizeof found, found, NULL);
        char what[PE_MAX_NAME * 2 + 32];
        snprintf(what, sizeof what, "%s, which %s needs,", name, neededBy);
        ++d->findings;
        if (n == 0 || n >= sizeof found) {
            missing[missingCount++] = name;
            ToPlace(d, name, 0);
            continue;
        }
        static PeImage dependency;
        if (PeRead(found, &dependency) == PE_OK && dependency.machine != HOST_MACHINE) {
            PrintMachineMismatch(what, dependency.machine, found);
            ToPlace(d, name, 1);
            continue;
        }
        if (error == ERROR_MOD_NOT_FOUND && depth < MAX_DEPTH) {
            const int before = d->findings;
            WalkImports(found, name, d, depth + 1);
            if (d->findings > before)
                continue;
        }
        fprintf(stderr, "qelhost: %s cannot be loaded ('%s'): ", what, found);
        PrintError(error, found);
    }
    if (missingCount > 0) {
        fputs("qelhost: ", stderr);
        PrintList(missing, missingCount);
        fprintf(stderr, ", which %s needs, %s neither beside " HOST_FILE " nor on PATH\n", neededBy,
                missingCount == 1 ? "is" : "are");
    }
}

/* Tells which DLLs of the driver's import table are missing, and where
   they must be. */
static void ExplainMissingDependency(const char *path) {
    static Diagnosis d;
    memset(&d, 0, sizeof d);
    WalkImports(path, "the driver", &d, 0);
    if (d.findings == 0) {
        fprintf(stderr, "qelhost: each DLL in its import table loads here on its own\n");
        return;
    }
    if (d.toPlaceCount == 0)
        return;
    char host[MAX_PATH], driver[MAX_PATH];
    HostFolder(host, sizeof host);
    FolderOf(path, driver, sizeof driver);
    const char *names[MAX_FINDINGS];
    for (int i = 0; i < d.toPlaceCount; ++i)
        names[i] = d.toPlace[i];
    fputs("qelhost: put ", stderr);
    PrintList(names, d.toPlaceCount);
    fprintf(stderr, " beside " HOST_FILE ", in %s, or in a folder on PATH", host);
    if (_stricmp(host, driver) != 0)
        fprintf(stderr, "; the driver's folder %s is not searched", driver);
    /* Nor the current folder, where a DLL may be planted. */
    char current[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(sizeof current, current);
    int inCurrent = 0;
    for (int i = 0; n > 0 && n < sizeof current && i < d.toPlaceCount; ++i) {
        const char *name = strrchr(names[i], ' ');
        char there[MAX_PATH + PE_MAX_NAME];
        snprintf(there, sizeof there, "%s%c%s", current, SEPARATOR, name ? name + 1 : names[i]);
        inCurrent |= GetFileAttributesA(there) != INVALID_FILE_ATTRIBUTES;
    }
    if (inCurrent && _stricmp(current, host) != 0 && _stricmp(current, driver) != 0)
        fprintf(stderr, "; the current folder %s is not searched", current);
    fputc('\n', stderr);
}

/* A whole image for the machine qelhost runs on, which imports DLLs. */
static int IsHostImage(const char *path) {
    static PeImage image;
    return PeRead(path, &image) == PE_OK && image.machine == HOST_MACHINE && image.importCount > 0;
}

/* After a failure with ERROR_BAD_EXE_FORMAT: what the file is instead,
   or, when it is fine, which DLL it needs is not. */
static void ExplainBadFormat(const char *path) {
    PeImage image;
    switch (PeRead(path, &image)) {
    case PE_OK:
        if (image.machine != HOST_MACHINE) {
            char name[32];
            PrintMachineMismatch("it", image.machine, NULL);
            fprintf(stderr, "qelhost: load it with a %s " HOST_FILE "\n",
                    PeMachineName(image.machine, name, sizeof name));
        } else if (image.importCount > 0) {
            /* The driver is fine: one of the DLLs it needs is not. */
            ExplainMissingDependency(path);
        }
        break;
    case PE_NOT_PE:
        fprintf(stderr, "qelhost: it is not a Windows program file (no MZ and PE headers)\n");
        break;
    case PE_DAMAGED:
        fprintf(stderr, "qelhost: its PE headers point outside the file\n");
        break;
    case PE_CANNOT_OPEN:
        break;
    }
}

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114u
#endif

/* The file's identity: its volume and its index there. 0 if it cannot be
   opened. */
static int FileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    const BOOL ok = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return ok != 0;
}

/* Whether the module is the file at `path`, or, in *other, the file the
   system loaded in its place (DLL redirection, a module of that name it
   keeps loaded, a built-in one). */
static int IsModuleOf(HMODULE module, const char *path, char *other, size_t size) {
    char loaded[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, loaded, sizeof loaded);
    if (n == 0 || n >= sizeof loaded)
        return 1; /* nothing to compare with */
    snprintf(other, size, "%s", loaded);
    BY_HANDLE_FILE_INFORMATION a, b;
    if (FileIdentity(path, &a) && FileIdentity(loaded, &b))
        return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
               a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    return _stricmp(path, loaded) == 0;
}

HMODULE LoadDriver(const char *path) {
    HMODULE module = LoadLibraryA(path);
    char other[MAX_PATH];
    if (module && !IsModuleOf(module, path, other, sizeof other)) {
        FreeLibrary(module);
        fprintf(stderr,
                "qelhost: driver '%s' was not loaded: the system gave another file of its name, "
                "'%s'\n",
                path, other);
        return NULL;
    }
    if (module)
        return module;
    /* Taken first: the attribute query below may change it. */
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesA(path);
    const char *what;
    if (attributes == INVALID_FILE_ATTRIBUTES)
        what = "not found";
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        what = "is a folder, not a DLL";
    else if (error == ERROR_MOD_NOT_FOUND)
        what = "cannot be loaded, a DLL it needs is missing";
    else if (error == ERROR_DLL_INIT_FAILED)
        what = "cannot be loaded, it or a DLL it needs failed to start";
    else if (error == ERROR_BAD_EXE_FORMAT && IsHostImage(path))
        what = "cannot be loaded, a DLL it needs is not a loadable DLL";
    else
        what = "is not a loadable DLL";
    fprintf(stderr, "qelhost: driver '%s' %s: ", path, what);
    PrintError(error, path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        ExplainUnshownCharacters("DRIVER", path);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (error == ERROR_MOD_NOT_FOUND)
            ExplainMissingDependency(path);
        else if (error == ERROR_BAD_EXE_FORMAT)
            ExplainBadFormat(path);
    }
    return NULL;
}
