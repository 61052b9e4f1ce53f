/* Loading a driver, and telling why it does not load. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CrashReport.h"
#include "DllSearch.h"
#include "LoadDiagnosis.h"
#include "PeImage.h"

typedef void (*AnyProc)(void);

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114u
#endif

/* "WHAT is a 64-bit x64 DLL ('WHERE'), and this qelhost.exe is 32-bit x86". */
static void PrintMachineMismatch(const char *what, unsigned machine, const char *where) {
    char a[32], b[32];
    fprintf(stderr, "qelhost: %s is a %s DLL", what, PeMachineName(machine, a, sizeof a));
    if (where)
        fprintf(stderr, " ('%s')", where);
    fprintf(stderr, ", and this " HOST_FILE " is %s\n", PeMachineName(HOST_MACHINE, b, sizeof b));
}

/* "A", "A and B", "A, B and C". */
static void PrintList(const char *const *items, int count) {
    for (int i = 0; i < count; ++i)
        fprintf(stderr, "%s%s", i == 0 ? "" : i + 1 == count ? " and " : ", ", items[i]);
}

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

/* The DLLs the driver needs, as found, and those of them loaded, in
   that order. */
static NeededDlls gNeeded;
static HMODULE gLoaded[MAX_NEEDED_DLLS];
static int gLoadedCount;

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFn)(DWORD flags);
typedef void *(WINAPI *AddDllDirectoryFn)(const WCHAR *folder);

static AnyProc Kernel32Proc(const char *name) {
    return (AnyProc)(void (*)(void))GetProcAddress(GetModuleHandleA("kernel32.dll"), name);
}

void RestrictDllSearch(void) {
    /* Windows then leaves the current folder out of its search order; an
       older system, and Wine, which takes "" for no folder set, keep it
       without the default directories below. */
    SetDllDirectoryA("");
    const SetDefaultDllDirectoriesFn setDefault =
        (SetDefaultDllDirectoriesFn)Kernel32Proc("SetDefaultDllDirectories");
    /* PATH is not among them: the order of several folders added to the
       search is not defined, so qelhost looks along PATH itself and loads
       what it finds by its full path (LoadNeededDlls). */
    if (setDefault)
        setDefault(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                   LOAD_LIBRARY_SEARCH_SYSTEM32);
}

/* The DLLs that `neededBy` names and that were not found, into `names`;
   their count. */
static int MissingOf(const char *neededBy, const char **names) {
    int count = 0;
    for (int i = 0; i < gNeeded.count; ++i)
        if (!gNeeded.dlls[i].path[0] && strcmp(gNeeded.dlls[i].neededBy, neededBy) == 0)
            names[count++] = gNeeded.dlls[i].name;
    return count;
}

/* After "a DLL it needs is missing": which are, and where they must be. */
static void ExplainMissingDependency(const char *path) {
    if (gNeeded.count == 0)
        FindNeededDlls(path, &gNeeded);
    const char *all[MAX_NEEDED_DLLS];
    int allCount = 0;
    /* One line for each DLL that names missing ones, in the order found. */
    for (int i = -1; i < gNeeded.count; ++i) {
        const char *neededBy = i < 0 ? "the driver" : gNeeded.dlls[i].name;
        if (i >= 0 && !gNeeded.dlls[i].path[0])
            continue;
        const char *names[MAX_NEEDED_DLLS];
        const int count = MissingOf(neededBy, names);
        if (count == 0)
            continue;
        fputs("qelhost: ", stderr);
        PrintList(names, count);
        fprintf(stderr, ", which %s needs, %s neither beside " HOST_FILE " nor on PATH\n", neededBy,
                count == 1 ? "is" : "are");
        for (int n = 0; n < count; ++n)
            all[allCount++] = names[n];
    }
    if (allCount == 0) {
        fprintf(stderr, "qelhost: each DLL in its import table loads here on its own\n");
        return;
    }
    char host[MAX_PATH], driver[MAX_PATH];
    HostFolder(host, sizeof host);
    FolderOf(path, driver, sizeof driver);
    fputs("qelhost: put ", stderr);
    PrintList(all, allCount);
    fprintf(stderr, " beside " HOST_FILE ", in %s, or in a folder on PATH", host);
    if (_stricmp(host, driver) != 0)
        fprintf(stderr, "; the driver's folder %s is not searched", driver);
    /* Nor the current folder, where a DLL may be planted. */
    char current[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(sizeof current, current);
    int inCurrent = 0;
    for (int i = 0; n > 0 && n < sizeof current && i < allCount; ++i) {
        char there[MAX_PATH + PE_MAX_NAME];
        JoinPath(current, all[i], there, sizeof there);
        inCurrent |= IsFile(there);
    }
    if (inCurrent && _stricmp(current, host) != 0 && _stricmp(current, driver) != 0)
        fprintf(stderr, "; the current folder %s is not searched", current);
    fputc('\n', stderr);
    /* A relative folder of PATH would be found from the current folder,
       which anyone may choose: it is not searched, and said so. */
    for (const char *folder = RelativePathFolders(); *folder; folder += strlen(folder) + 1) {
        const char *held[MAX_NEEDED_DLLS];
        int heldCount = 0;
        for (int i = 0; i < allCount; ++i) {
            char there[MAX_PATH * 2];
            JoinPath(folder, all[i], there, sizeof there);
            if (IsFile(there))
                held[heldCount++] = all[i];
        }
        if (heldCount == 0)
            continue;
        fprintf(stderr, "qelhost: PATH's folder '%s' holds ", folder);
        PrintList(held, heldCount);
        fprintf(stderr, ", but it is relative, so it is not searched: name it in PATH by its "
                        "full path\n");
    }
}

/* "the first DLL of a name is taken": where, for a DLL that is wrong. */
static void PrintWhereTaken(void) {
    char host[MAX_PATH];
    HostFolder(host, sizeof host);
    fprintf(stderr,
            "qelhost: of each name the first file beside " HOST_FILE " (in %s), then in PATH's "
            "folders in PATH's order, is taken\n",
            host);
}

static int CompareTexts(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* Whether every function that the images loading `dll` import from it is
   among its exports; tells those that are not. */
static int HasWhatIsImported(const char *driver, const NeededDll *dll) {
    PeNames exports;
    if (PeReadExports(dll->path, &exports) != PE_OK)
        return 1; /* the load tells what is wrong with it */
    int complete = 1;
    for (int i = -1; i < gNeeded.count; ++i) {
        const char *importer = i < 0 ? driver : gNeeded.dlls[i].path;
        const char *importerName = i < 0 ? "the driver" : gNeeded.dlls[i].name;
        if (!importer[0])
            continue;
        PeNames imported;
        if (PeReadImportedFunctions(importer, dll->name, &imported) != PE_OK)
            continue;
        const char *missing[16];
        int missingCount = 0, more = 0;
        for (size_t at = 0; at < imported.size; at += strlen(imported.text + at) + 1) {
            if (PeHasName(&exports, imported.text + at))
                continue;
            if (missingCount < 16)
                missing[missingCount++] = imported.text + at;
            else
                ++more;
        }
        if (missingCount > 0) {
            if (complete)
                fprintf(stderr,
                        "qelhost: driver '%s' cannot be loaded, a DLL it needs lacks a function "
                        "it imports: ",
                        driver);
            if (complete)
                PrintError(ERROR_PROC_NOT_FOUND, NULL);
            complete = 0;
            qsort(missing, (size_t)missingCount, sizeof *missing, CompareTexts);
            fprintf(stderr, "qelhost: %s ('%s'), which %s needs, lacks ", dll->name, dll->path,
                    importerName);
            PrintList(missing, missingCount);
            if (more)
                fprintf(stderr, " and %d more", more);
            fprintf(stderr, ", which %s imports from it\n", importerName);
        }
        PeFreeNames(&imported);
    }
    PeFreeNames(&exports);
    return complete;
}

static void UnloadLoaded(void) {
    while (gLoadedCount > 0)
        FreeLibrary(gLoaded[--gLoadedCount]);
}

void UnloadNeededDlls(void) {
    UnloadLoaded();
}

/* The DLL at `dll->path` could not be loaded with `error`: the driver
   cannot be, and why. */
static void ExplainNeededDllFailure(const char *driver, const NeededDll *dll, DWORD error) {
    static PeImage image;
    const int read = PeRead(dll->path, &image) == PE_OK;
    const int otherMachine = read && image.machine != HOST_MACHINE;
    const char *what =
        error == ERROR_MOD_NOT_FOUND     ? "cannot be loaded, a DLL it needs is missing"
        : error == ERROR_DLL_INIT_FAILED ? "cannot be loaded, it or a DLL it needs failed to start"
        : error == ERROR_BAD_EXE_FORMAT  ? "cannot be loaded, a DLL it needs is not a loadable DLL"
        : error == ERROR_PROC_NOT_FOUND
            ? "cannot be loaded, a DLL it needs lacks a function it imports"
            : "cannot be loaded, a DLL it needs cannot be loaded";
    fprintf(stderr, "qelhost: driver '%s' %s: ", driver, what);
    PrintError(error, driver);
    if (error == ERROR_MOD_NOT_FOUND) {
        ExplainMissingDependency(driver);
        return;
    }
    char taken[PE_MAX_NAME * 2 + 32];
    snprintf(taken, sizeof taken, "%s, which %s needs,", dll->name, dll->neededBy);
    if (otherMachine) {
        char machine[32], host[MAX_PATH];
        PrintMachineMismatch(taken, image.machine, dll->path);
        HostFolder(host, sizeof host);
        fprintf(stderr,
                "qelhost: put a %s %s beside " HOST_FILE ", in %s, or in a folder on PATH\n",
                PeMachineName(HOST_MACHINE, machine, sizeof machine), dll->name, host);
        return;
    }
    fprintf(stderr, "qelhost: %s ('%s'), which %s needs, %s\n", dll->name, dll->path, dll->neededBy,
            error == ERROR_DLL_INIT_FAILED ? "failed to start" : "cannot be loaded");
    PrintWhereTaken();
}

/* Finds the DLLs the driver at `path` needs, checks that each has what is
   imported from it and loads each by its full path, dependencies first;
   0 after telling why one cannot be used. */
static int LoadNeededDlls(const char *path) {
    FindNeededDlls(path, &gNeeded);
    int allFound = 1;
    for (int i = 0; i < gNeeded.count; ++i)
        allFound &= gNeeded.dlls[i].path[0] != '\0';
    /* A DLL that is not there fails the load first (126), as the system
       fails it; only a complete set is checked for its functions, which
       the system refuses with 127 (a DLL of another machine with 193). */
    if (allFound) {
        for (int i = 0; i < gNeeded.count; ++i) {
            static PeImage image;
            if (PeRead(gNeeded.dlls[i].path, &image) != PE_OK || image.machine != HOST_MACHINE)
                continue;
            if (!HasWhatIsImported(path, &gNeeded.dlls[i])) {
                PrintWhereTaken();
                return 0;
            }
        }
    }
    const AddDllDirectoryFn add = (AddDllDirectoryFn)Kernel32Proc("AddDllDirectory");
    for (int i = 0; i < gNeeded.count; ++i) {
        const NeededDll *dll = &gNeeded.dlls[i];
        if (!dll->path[0])
            continue;
        HMODULE module = LoadLibraryExA(dll->path, NULL, 0);
        if (!module) {
            const DWORD error = GetLastError();
            UnloadLoaded();
            ExplainNeededDllFailure(path, dll, error);
            return 0;
        }
        gLoaded[gLoadedCount++] = module;
        NoteNeededModule(module);
        /* A DLL the family loads by name while it runs is found in the
           folders its DLLs were taken from. */
        char folder[MAX_PATH * 2];
        WCHAR wide[MAX_PATH * 2];
        FolderOf(dll->path, folder, sizeof folder);
        if (add && MultiByteToWideChar(CP_ACP, 0, folder, -1, wide, MAX_PATH * 2) > 0)
            add(wide);
    }
    return 1;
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
    /* The DLLs it needs, taken as documented, before the system's search
       could take others: a driver qelhost can read for its machine. */
    static PeImage image;
    if (PeRead(path, &image) == PE_OK && image.machine == HOST_MACHINE && !LoadNeededDlls(path))
        return NULL;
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
