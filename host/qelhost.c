/* qelhost: loads a resource driver DLL by path and calls one of its
   exports, the way the service's host does, so a driver can be tried
   from a shell. When something goes wrong it says what, and what to do. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "PeImage.h"
#include "Tavrek.h"

#ifndef QELHOST_VERSION
#define QELHOST_VERSION "0.0.0"
#endif
/* The commit of the build, in the Windows build (beside its version
   resource). */
#if defined(__has_include)
#if __has_include("TavrekVersion.h")
#include "TavrekVersion.h"
#endif
#endif

/* Exit codes, documented in kHelp and the README. */
enum {
    EXIT_OK = 0,
    EXIT_REQUEST_FAILED = 1, /* the driver's export reported a failure */
    EXIT_USAGE = 2,          /* nothing was loaded */
    EXIT_NOT_LOADED = 3,     /* the driver could not be loaded, or lacks the export */
};

/* Larger than the 1024 bytes a driver needs for its usage text. */
#define USAGE_BUFFER_SIZE 4096

#define DRIVER_FILE "Tavrek.dll"
#define HOST_FILE "qelhost.exe"
#define SEPARATOR '\\'

/* The machine this qelhost was built for: a driver must match it. */
#if defined(__x86_64__) || defined(_M_X64)
#define HOST_MACHINE PE_MACHINE_AMD64
#elif defined(__aarch64__) || defined(_M_ARM64)
#define HOST_MACHINE PE_MACHINE_ARM64
#else
#define HOST_MACHINE PE_MACHINE_I386
#endif

/* The driver's exports, as Tavrek.h declares them. */
typedef QelResGetNameFn GetNameFn;
typedef QelResUsageFn UsageFn;
typedef QelResGetOriginalFn GetOriginalFn;

static const char kUsage[] =
    "usage: qelhost DRIVER.dll name\n"
    "       qelhost DRIVER.dll usage\n"
    "       qelhost DRIVER.dll get-original RESPONSE|- TEMPFOLDER [MODE]\n"
    "       qelhost --version [DRIVER.dll]\n"
    "       qelhost --help | /?\n";

static const char kHelp[] =
    "\n"
    "Loads DRIVER.dll and calls one of its exports:\n"
    "  name          QelResGetName: prints the resource name\n"
    "  usage         QelResUsage: prints the driver's usage text\n"
    "  get-original  QelResGetOriginal: the driver writes its response to the\n"
    "                file RESPONSE (\"-\": standard output) and its temporary\n"
    "                file into TEMPFOLDER; MODE is passed on as given (this\n"
    "                driver takes ALL or ACTIVE)\n"
    "  --version     the version of qelhost and that of DRIVER.dll (by default\n"
    "                the " DRIVER_FILE " beside qelhost), from its version resource\n"
    "Commands and options take any letter case. The DLLs a driver needs are\n"
    "looked for beside qelhost.exe and on PATH, not beside the driver.\n"
    "Status lines start with \"qelhost:\" and go to standard error.\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the request failed: the driver's export reported a failure\n"
    "  2  bad usage: nothing was loaded\n"
    "  3  the driver could not be loaded, or it lacks the export\n";

static int SameWord(const char *a, const char *b) {
    return _stricmp(a, b) == 0;
}

static int IsHelpOption(const char *arg) {
    return SameWord(arg, "--help") || SameWord(arg, "-h") || SameWord(arg, "-?") ||
           SameWord(arg, "/?") || SameWord(arg, "/h") || SameWord(arg, "/help");
}

static int IsVersionOption(const char *arg) {
    return SameWord(arg, "--version") || SameWord(arg, "-v") || SameWord(arg, "/version");
}

/* Appends `text` to `out` (of `size` bytes, `*used` taken), cutting it
   short rather than overflowing. */
static void Append(char *out, size_t size, size_t *used, const char *text, size_t length) {
    if (*used + 1 >= size)
        return;
    if (length > size - 1 - *used)
        length = size - 1 - *used;
    memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
}

/* A system text read with its inserts left in (%1, %2!d!, ...), with
   each insert filled with `subject`, or, without a subject, cut out with
   the space beside it. The other escapes become what they stand for. */
static void FillInserts(const char *raw, const char *subject, char *out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (const char *p = raw; *p;) {
        if (p[0] != '%' || p[1] == '\0') {
            Append(out, size, &used, p, 1);
            ++p;
            continue;
        }
        const char escape = p[1];
        if (escape >= '1' && escape <= '9') {
            p += 2;
            if (*p >= '0' && *p <= '9')
                ++p;
            if (*p == '!') { /* a printf format for the insert: %1!d! */
                const char *end = strchr(p + 1, '!');
                p = end ? end + 1 : p + strlen(p);
            }
            if (subject) {
                Append(out, size, &used, subject, strlen(subject));
            } else if (used > 0 && out[used - 1] == ' ' &&
                       (*p == '\0' || strchr(" .,;:!?)", *p))) {
                out[--used] = '\0';
            } else if ((used == 0 || out[used - 1] == ' ') && *p == ' ') {
                ++p;
            }
            continue;
        }
        if (escape == '0')
            break; /* the text ends here, without a line end */
        p += 2;
        if (escape == 'n' || escape == 'r' || escape == 't')
            Append(out, size, &used, " ", 1);
        else
            Append(out, size, &used, &escape, 1); /* %% %. %! and the like */
    }
}

/* The system's text for an error value, without its line end; inserts
   filled with `subject` or cut. */
static const char *SystemText(DWORD error, const char *subject, char *out, size_t size) {
    char raw[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                             error, 0, raw, sizeof raw, NULL);
    if (n == 0 || n >= sizeof raw) {
        snprintf(out, size, "(no system message)");
        return out;
    }
    raw[n] = '\0';
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r' || raw[n - 1] == ' '))
        raw[--n] = '\0';
    FillInserts(raw, subject, out, size);
    return out;
}

/* "error N: text", the form every status line uses for an error value. */
static void PrintError(DWORD error, const char *subject) {
    char text[1024];
    fprintf(stderr, "error %lu: %s\n", (unsigned long)error,
            SystemText(error, subject, text, sizeof text));
}

static int BadUsage(const char *format, const char *word) {
    fputs("qelhost: ", stderr);
    fprintf(stderr, format, word);
    fprintf(stderr, "\n%s", kUsage);
    return EXIT_USAGE;
}

/* The folder of qelhost itself, without a separator at its end; "" if
   the system does not tell. */
static void HostFolder(char *folder, size_t size) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    folder[0] = '\0';
    if (n == 0 || n >= sizeof path)
        return;
    char *end = strrchr(path, SEPARATOR);
    if (!end)
        return;
    *end = '\0';
    snprintf(folder, size, "%s", path);
}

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
        const DWORD n = SearchPathA(NULL, name, NULL, sizeof found, found, NULL);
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
        fprintf(stderr, ", which %s needs, %s neither beside " HOST_FILE " nor on PATH\n",
                neededBy, missingCount == 1 ? "is" : "are");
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
    fputc('\n', stderr);
}

/* A whole image for the machine qelhost runs on, which imports DLLs. */
static int IsHostImage(const char *path) {
    static PeImage image;
    return PeRead(path, &image) == PE_OK && image.machine == HOST_MACHINE &&
           image.importCount > 0;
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


/* The full path of `given` in a malloc'd text, formed as the system forms
   it from the current folder; a copy of `given` when the system forms
   none (an empty text), so that the load tells what is wrong with it; null
   only without memory. */
static char *FullPath(const char *given) {
    DWORD size = MAX_PATH;
    char *full = NULL;
    /* The needed size comes back when the buffer is too small; the
       current folder may change in between: ask until it fits. */
    for (;;) {
        char *grown = (char *)realloc(full, size);
        if (!grown) {
            free(full);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return NULL;
        }
        full = grown;
        const DWORD n = GetFullPathNameA(given, size, full, NULL);
        if (n == 0) {
            free(full);
            return strdup(given);
        }
        if (n < size)
            return full;
        size = n;
    }
}

/* The file's identity: its volume and its index there. 0 if it cannot be
   opened. */
static int FileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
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

/* The driver at `path`, a full path, or null after telling why it could
   not be loaded. By its full path the system loads that file and no other
   of the same name (a name alone, or a relative path such as
   .\Tavrek.dll, is looked for along the DLL search path, beside
   qelhost.exe first). The DLLs the driver imports are looked for as
   usual, beside qelhost.exe and on PATH, not beside the driver. */
static HMODULE LoadDriver(const char *path) {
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
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (error == ERROR_MOD_NOT_FOUND)
            ExplainMissingDependency(path);
        else if (error == ERROR_BAD_EXE_FORMAT)
            ExplainBadFormat(path);
    }
    return NULL;
}

/* A generic function pointer: the caller casts it to the export's type. */
typedef void (*AnyFn)(void);

static AnyFn FindExport(HMODULE module, const char *path, const char *name) {
    FARPROC proc = GetProcAddress(module, name);
    if (!proc) {
        const DWORD error = GetLastError();
        fprintf(stderr, "qelhost: driver '%s' has no export %s: ", path, name);
        PrintError(error, name);
    }
    return (AnyFn)proc;
}

static int RunName(HMODULE module, const char *path) {
    GetNameFn getName = (GetNameFn)FindExport(module, path, "QelResGetName");
    if (!getName)
        return EXIT_NOT_LOADED;
    const char *name = getName();
    if (!name) {
        fprintf(stderr, "qelhost: QelResGetName returned no name\n");
        return EXIT_REQUEST_FAILED;
    }
    printf("%s\n", name);
    return EXIT_OK;
}

static int RunUsage(HMODULE module, const char *path) {
    UsageFn usage = (UsageFn)FindExport(module, path, "QelResUsage");
    if (!usage)
        return EXIT_NOT_LOADED;
    static char buffer[USAGE_BUFFER_SIZE];
    if (!usage(buffer, sizeof buffer)) {
        fprintf(stderr, "qelhost: QelResUsage returned 0\n");
        return EXIT_REQUEST_FAILED;
    }
    /* A driver that fills the whole buffer leaves no terminator. */
    buffer[sizeof buffer - 1] = '\0';
    fputs(buffer, stdout);
    const size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n')
        putchar('\n');
    return EXIT_OK;
}

/* One argument of a failed request as it arrived, and, when it holds a
   double quote, how that came about: a backslash before a closing quote
   makes the quote part of the text ("C:\tmp\" arrives as C:\tmp"). */
static void EchoArgument(const char *label, const char *value, const char *note) {
    fprintf(stderr, "qelhost:   %-10s '%s'%s\n", label, value, note);
}

static void ExplainQuote(const char *label, const char *value) {
    const size_t length = strlen(value);
    const char *quote = strchr(value, '"');
    if (!quote)
        return;
    if (length > 1 && quote == value + length - 1) {
        const int base = (int)(length - 1);
        fprintf(stderr,
                "qelhost: %s ends with a double quote: typed as \"%.*s\\\" the backslash before "
                "the closing quote kept the quote; type \"%.*s\" or \"%.*s\\\\\"\n",
                label, base, value, base, value, base, value);
    } else {
        fprintf(stderr,
                "qelhost: %s holds a double quote: a backslash before a quote keeps the quote "
                "in the text; double such a backslash or drop it\n",
                label);
    }
}

/* Which argument the driver refused with ERROR_INVALID_PARAMETER, by
   its contract: a count below 3 (which qelhost's own check of the
   command line rules out) or a mode that is neither ALL nor ACTIVE. */
static void ExplainInvalidParameter(int argc, const char *mode) {
    if (mode && !SameWord(mode, "ALL") && !SameWord(mode, "ACTIVE"))
        fprintf(stderr,
                "qelhost: MODE '%s' is neither ALL nor ACTIVE: the driver takes ALL or ACTIVE, "
                "in any letter case, or no MODE\n",
                mode);
    else
        fprintf(stderr,
                "qelhost: the driver refused the argument vector (argc %d) though each word "
                "is one it takes\n",
                argc);
}

/* The longest temporary folder the driver passes to GetTempFileNameA:
   MAX_PATH - 14 characters, as that call documents. */
#define MAX_TEMP_FOLDER_LENGTH (MAX_PATH - 14)

/* The names of the driver's temporary files (JOX*.tmp) in a folder. */
typedef struct NameList {
    char **names;
    size_t count;
} NameList;

static int CompareNames(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int IsTempFileName(const char *name) {
    const size_t length = strlen(name);
    if (length <= 7 || _stricmp(name + length - 4, ".tmp") != 0)
        return 0;
    char prefix[4];
    memcpy(prefix, name, 3);
    prefix[3] = '\0';
    return _stricmp(prefix, "JOX") == 0;
}

/* Sorted; empty when the folder cannot be read. */
static void ListTempFiles(const char *folder, NameList *list) {
    list->names = NULL;
    list->count = 0;
    /* An empty folder text names the current folder, not the root. */
    const char *named = folder[0] ? folder : ".";
    char *pattern = (char *)malloc(strlen(named) + 3);
    if (!pattern)
        return;
    sprintf(pattern, "%s%c*", named, SEPARATOR);
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    free(pattern);
    if (search == INVALID_HANDLE_VALUE)
        return;
    size_t capacity = 0;
    do {
        if (!IsTempFileName(data.cFileName))
            continue;
        if (list->count == capacity) {
            capacity = capacity ? 2 * capacity : 64;
            char **grown = (char **)realloc(list->names, capacity * sizeof *grown);
            if (!grown)
                break;
            list->names = grown;
        }
        if (!(list->names[list->count] = strdup(data.cFileName)))
            break;
        ++list->count;
    } while (FindNextFileA(search, &data));
    FindClose(search);
    if (list->count)
        qsort(list->names, list->count, sizeof *list->names, CompareNames);
}

static void FreeNames(NameList *list) {
    for (size_t i = 0; i < list->count; ++i)
        free(list->names[i]);
    free(list->names);
}

/* Whether `after` holds a name that `before` does not. */
static int HasNewName(const NameList *before, const NameList *after) {
    for (size_t i = 0; i < after->count; ++i)
        if (!before->count || !bsearch(&after->names[i], before->names, before->count,
                                       sizeof *before->names, CompareNames))
            return 1;
    return 0;
}

/* After a failed request: by the driver's contract a temporary file that
   cannot be created leaves no new JOX*.tmp in TEMPFOLDER and no response
   line (an empty response file, or nothing on standard output). Then
   TEMPFOLDER is named, with what qelhost sees wrong with it. A failure
   without a reason (0) is the driver's own fault, and nothing is said. */
static void ExplainTempFolder(DWORD error, const char *tempFolder, int toStdout,
                              const char *response, const NameList *before) {
    if (error == 0)
        return;
    if (!toStdout) {
        FILE *file = fopen(response, "rb");
        const int empty = file && fgetc(file) == EOF;
        if (file)
            fclose(file);
        if (!empty)
            return; /* not opened, or the lines were written */
    }
    NameList after;
    ListTempFiles(tempFolder, &after);
    const int made = HasNewName(before, &after);
    FreeNames(&after);
    if (made)
        return;
    const char *there = "the driver cannot create its temporary file there";
    const size_t length = strlen(tempFolder);
    const DWORD attributes = GetFileAttributesA(tempFolder);
    if (length > MAX_TEMP_FOLDER_LENGTH)
        fprintf(stderr,
                "qelhost: TEMPFOLDER has %lu characters, more than the %d a temporary folder "
                "may have: %s\n",
                (unsigned long)length, MAX_TEMP_FOLDER_LENGTH, there);
    else if (attributes == INVALID_FILE_ATTRIBUTES)
        fprintf(stderr, "qelhost: TEMPFOLDER does not exist: %s\n", there);
    else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        fprintf(stderr, "qelhost: TEMPFOLDER is not a folder: %s\n", there);
    else
        fprintf(stderr,
                "qelhost: the driver made no temporary file in TEMPFOLDER and wrote no "
                "response line: it could not create its temporary file there\n");
}

static int RunGetOriginal(HMODULE module, char *path, char *response, char *tempFolder,
                          char *mode) {
    GetOriginalFn getOriginal = (GetOriginalFn)FindExport(module, path, "QelResGetOriginal");
    if (!getOriginal)
        return EXIT_NOT_LOADED;
    char *argv[5] = {path, strcmp(response, "-") == 0 ? NULL : response, tempFolder, mode, NULL};
    const int argc = mode ? 4 : 3;
    NameList before;
    ListTempFiles(tempFolder, &before);
    SetLastError(0);
    const int result = getOriginal(argc, argv);
    const DWORD error = GetLastError();
    /* The driver may have written to stdout: its lines come out before
       our status, and stdout carries nothing of ours. */
    fflush(stdout);
    if (result) {
        FreeNames(&before);
        fprintf(stderr, "qelhost: get-original: %d\n", result);
        return EXIT_OK;
    }
    fprintf(stderr, "qelhost: get-original: 0, ");
    PrintError(error, NULL);
    fprintf(stderr, "qelhost: the request's arguments, as qelhost received them:\n");
    EchoArgument("RESPONSE", response, argv[1] ? "" : " (standard output)");
    EchoArgument("TEMPFOLDER", tempFolder, "");
    if (mode)
        EchoArgument("MODE", mode, "");
    ExplainQuote("RESPONSE", response);
    ExplainQuote("TEMPFOLDER", tempFolder);
    if (mode)
        ExplainQuote("MODE", mode);
    if (error == ERROR_INVALID_PARAMETER)
        ExplainInvalidParameter(argc, mode);
    else
        ExplainTempFolder(error, tempFolder, argv[1] == NULL, response, &before);
    FreeNames(&before);
    return EXIT_REQUEST_FAILED;
}

/* Its own version, then that of the driver at `driver`, a full path. */
static int ShowDriverVersion(const char *driver) {
#ifdef TAVREK_COMMIT
    printf("qelhost %s, commit %s\n", QELHOST_VERSION, TAVREK_COMMIT);
#else
    printf("qelhost %s\n", QELHOST_VERSION);
#endif
    DWORD ignored = 0;
    SetLastError(0);
    const DWORD size = GetFileVersionInfoSizeA(driver, &ignored);
    const DWORD error = GetLastError();
    char text[1024];
    if (size == 0) {
        const int absent = GetFileAttributesA(driver) == INVALID_FILE_ATTRIBUTES;
        printf("driver '%s': %s (error %lu: %s)\n", driver,
               absent ? "not found" : "no version resource", (unsigned long)error,
               SystemText(error, driver, text, sizeof text));
        return EXIT_OK;
    }
    void *info = malloc(size);
    if (!info || !GetFileVersionInfoA(driver, 0, size, info)) {
        const DWORD readError = info ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        printf("driver '%s': its version resource cannot be read (error %lu: %s)\n", driver,
               (unsigned long)readError, SystemText(readError, driver, text, sizeof text));
        free(info);
        return EXIT_OK;
    }
    /* The strings of the first translation the resource lists. */
    unsigned language = 0x0409, codePage = 1200;
    WORD *translation;
    UINT length;
    if (VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&translation, &length) &&
        length >= 2 * sizeof(WORD)) {
        language = translation[0];
        codePage = translation[1];
    }
    const char *keys[] = {"ProductName", "ProductVersion", "FileDescription", "SourceCommit"};
    const char *values[4];
    for (int i = 0; i < 4; ++i) {
        char query[64];
        snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, codePage,
                 keys[i]);
        char *value;
        values[i] = VerQueryValueA(info, query, (void **)&value, &length) && length > 0
                        ? value
                        : NULL;
    }
    printf("driver '%s': %s %s", driver, values[0] ? values[0] : "(no product name)",
           values[1] ? values[1] : "(no product version)");
    VS_FIXEDFILEINFO *fixed;
    if (VerQueryValueA(info, "\\", (void **)&fixed, &length) && length >= sizeof *fixed)
        printf(", file version %lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
               (unsigned long)LOWORD(fixed->dwFileVersionMS),
               (unsigned long)HIWORD(fixed->dwFileVersionLS),
               (unsigned long)LOWORD(fixed->dwFileVersionLS));
    if (values[3])
        printf(", commit %s", values[3]);
    if (values[2])
        printf(" (%s)", values[2]);
    putchar('\n');
    free(info);
    return EXIT_OK;
}

/* `qelhost --version [DRIVER]`: its own version, then the driver's,
   read from the file at the driver's full path (by a relative path the
   system would read the first file of that name on the DLL search path). */
static int ShowVersion(const char *given) {
    char fallback[MAX_PATH + 16];
    char *full = NULL;
    const char *driver = fallback;
    if (given) {
        full = FullPath(given);
        if (!full) {
            fprintf(stderr, "qelhost: no memory for the driver's path\n");
            return EXIT_NOT_LOADED;
        }
        driver = full;
    } else {
        char host[MAX_PATH];
        HostFolder(host, sizeof host);
        snprintf(fallback, sizeof fallback, "%s%c%s", host, SEPARATOR, DRIVER_FILE);
    }
    const int status = ShowDriverVersion(driver);
    free(full);
    return status;
}

int main(int argc, char **argv) {
    if (argc >= 2 && IsHelpOption(argv[1])) {
        printf("%s%s", kUsage, kHelp);
        return EXIT_OK;
    }
    if (argc >= 2 && IsVersionOption(argv[1])) {
        if (argc > 3)
            return BadUsage("--version takes at most a driver; got also '%s'", argv[3]);
        return ShowVersion(argc == 3 ? argv[2] : NULL);
    }
    if (argc >= 2 && argv[1][0] == '-')
        return BadUsage("unknown option '%s'", argv[1]);
    if (argc < 2)
        return BadUsage("no driver and no command given%s", "");
    if (argc < 3)
        return BadUsage("no command after the driver '%s'", argv[1]);

    const char *command = argv[2];
    enum { NAME, USAGE, GET_ORIGINAL } which;
    if (SameWord(command, "name")) {
        which = NAME;
    } else if (SameWord(command, "usage")) {
        which = USAGE;
    } else if (SameWord(command, "get-original")) {
        which = GET_ORIGINAL;
    } else {
        return BadUsage("unknown command '%s': the commands are name, usage and get-original",
                        command);
    }
    if (which != GET_ORIGINAL && argc > 3)
        return BadUsage(which == NAME ? "name takes nothing after it; got '%s'"
                                      : "usage takes nothing after it; got '%s'",
                        argv[3]);
    if (which == GET_ORIGINAL && argc == 3)
        return BadUsage("get-original needs RESPONSE and TEMPFOLDER; got neither%s", "");
    if (which == GET_ORIGINAL && argc == 4)
        return BadUsage("get-original needs RESPONSE and TEMPFOLDER; got only RESPONSE '%s'",
                        argv[3]);
    if (which == GET_ORIGINAL && argc > 6)
        return BadUsage("get-original takes RESPONSE, TEMPFOLDER and MODE; got also '%s'",
                        argv[6]);

    /* The file named, by its full path, which every message names. */
    char *path = FullPath(argv[1]);
    if (!path) {
        fprintf(stderr, "qelhost: no memory for the driver's path\n");
        return EXIT_NOT_LOADED;
    }
    /* No error boxes: a failed load is reported here, on stderr. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadDriver(path);
    if (!module) {
        free(path);
        return EXIT_NOT_LOADED;
    }

    int status;
    if (which == NAME)
        status = RunName(module, path);
    else if (which == USAGE)
        status = RunUsage(module, path);
    else
        status = RunGetOriginal(module, path, argv[3], argv[4], argc > 5 ? argv[5] : NULL);

    fflush(stdout);
    FreeLibrary(module);
    free(path);
    return status;
}
