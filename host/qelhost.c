/* qelhost: loads a resource driver DLL by path and calls one of its
   exports, the way the service's host does, so a driver can be tried
   from a shell. */

#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include "TavrekPlatform.h"
#endif

#include "Tavrek.h"

#ifndef QELHOST_VERSION
#define QELHOST_VERSION "0.0.0"
#endif

/* Exit codes. */
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* Larger than the 1024 bytes a driver needs for its usage text. */
#define USAGE_BUFFER_SIZE 4096

/* The driver's exports, as Tavrek.h declares them. */
typedef QelResGetNameFn GetNameFn;
typedef QelResUsageFn UsageFn;
typedef QelResGetOriginalFn GetOriginalFn;

static const char kUsage[] =
    "usage: qelhost DRIVER.dll name\n"
    "       qelhost DRIVER.dll usage\n"
    "       qelhost DRIVER.dll get-original RESPONSE|- TEMPFOLDER [MODE]\n"
    "       qelhost --help | --version\n";

static const char kHelp[] =
    "\n"
    "Loads DRIVER.dll and calls one of its exports:\n"
    "  name          QelResGetName: prints the resource name\n"
    "  usage         QelResUsage: prints the driver's usage text\n"
    "  get-original  QelResGetOriginal: the driver writes its response to the\n"
    "                file RESPONSE (\"-\": standard output) and its temporary\n"
    "                file into TEMPFOLDER; MODE is passed on as given\n"
    "The status of get-original goes to standard error.\n"
    "Exit status: 0 success, 1 load or driver failure, 2 bad usage.\n";

/* The system's text for an error value, without its line end. */
static const char *SystemMessage(DWORD error, char *text, DWORD size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, error, 0, text, size, NULL);
    if (n == 0) {
        snprintf(text, size, "(no system message)");
        return text;
    }
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        text[--n] = '\0';
    return text;
}

static void PrintError(DWORD error) {
    char text[512];
    fprintf(stderr, "error %lu: %s\n", (unsigned long)error,
            SystemMessage(error, text, sizeof text));
}

static int BadUsage(const char *why, const char *command) {
    fprintf(stderr, "qelhost: %s%s%s\n%s", why, command ? " " : "", command ? command : "",
            kUsage);
    return EXIT_USAGE;
}

/* The driver, or null after telling why it could not be loaded. */
static HMODULE LoadDriver(const char *path) {
    HMODULE module = LoadLibraryA(path);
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
    else
        what = "is not a loadable DLL";
    fprintf(stderr, "qelhost: driver '%s' %s: ", path, what);
    PrintError(error);
    return NULL;
}

/* A generic function pointer: the caller casts it to the export's type. */
typedef void (*AnyFn)(void);

static AnyFn FindExport(HMODULE module, const char *path, const char *name) {
    FARPROC proc = GetProcAddress(module, name);
    if (!proc) {
        const DWORD error = GetLastError();
        fprintf(stderr, "qelhost: driver '%s' has no export %s: ", path, name);
        PrintError(error);
    }
    return (AnyFn)proc;
}

static int RunName(HMODULE module, const char *path) {
    GetNameFn getName = (GetNameFn)FindExport(module, path, "QelResGetName");
    if (!getName)
        return EXIT_FAILED;
    const char *name = getName();
    if (!name) {
        fprintf(stderr, "qelhost: QelResGetName returned no name\n");
        return EXIT_FAILED;
    }
    printf("%s\n", name);
    return EXIT_OK;
}

static int RunUsage(HMODULE module, const char *path) {
    UsageFn usage = (UsageFn)FindExport(module, path, "QelResUsage");
    if (!usage)
        return EXIT_FAILED;
    static char buffer[USAGE_BUFFER_SIZE];
    if (!usage(buffer, sizeof buffer)) {
        fprintf(stderr, "qelhost: QelResUsage returned 0\n");
        return EXIT_FAILED;
    }
    /* A driver that fills the whole buffer leaves no terminator. */
    buffer[sizeof buffer - 1] = '\0';
    fputs(buffer, stdout);
    const size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n')
        putchar('\n');
    return EXIT_OK;
}

static int RunGetOriginal(HMODULE module, char *path, char *response, char *tempFolder,
                          char *mode) {
    GetOriginalFn getOriginal = (GetOriginalFn)FindExport(module, path, "QelResGetOriginal");
    if (!getOriginal)
        return EXIT_FAILED;
    char *argv[5] = {path, strcmp(response, "-") == 0 ? NULL : response, tempFolder, mode, NULL};
    const int argc = mode ? 4 : 3;
    SetLastError(0);
    const int result = getOriginal(argc, argv);
    const DWORD error = GetLastError();
    /* The driver may have written to stdout: its lines come out before
       our status, and stdout carries nothing of ours. */
    fflush(stdout);
    if (result) {
        fprintf(stderr, "get-original: %d\n", result);
        return EXIT_OK;
    }
    fprintf(stderr, "get-original: 0, ");
    PrintError(error);
    return EXIT_FAILED;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s%s", kUsage, kHelp);
        return EXIT_OK;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("qelhost %s\n", QELHOST_VERSION);
        return EXIT_OK;
    }
    if (argc == 2 && argv[1][0] == '-')
        return BadUsage("unknown option", argv[1]);
    if (argc < 3)
        return BadUsage("missing driver or command", NULL);

    char *path = argv[1];
    const char *command = argv[2];
    int minArgs, maxArgs;
    if (strcmp(command, "name") == 0 || strcmp(command, "usage") == 0) {
        minArgs = maxArgs = 3;
    } else if (strcmp(command, "get-original") == 0) {
        minArgs = 5;
        maxArgs = 6; /* with MODE */
    } else {
        return BadUsage("unknown command", command);
    }
    if (argc < minArgs || argc > maxArgs)
        return BadUsage("wrong number of arguments for", command);

    /* No error boxes: a failed load is reported here, on stderr. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadDriver(path);
    if (!module)
        return EXIT_FAILED;

    int status;
    if (strcmp(command, "name") == 0)
        status = RunName(module, path);
    else if (strcmp(command, "usage") == 0)
        status = RunUsage(module, path);
    else
        status = RunGetOriginal(module, path, argv[3], argv[4], argc > 5 ? argv[5] : NULL);

    fflush(stdout);
    FreeLibrary(module);
    return status;
}
