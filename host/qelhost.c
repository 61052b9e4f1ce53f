/* qelhost: loads a resource driver DLL by path and calls one of its
   exports, the way the service's host does, so a driver can be tried
   from a shell. When something goes wrong it says what, and what to do. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CommandLine.h"
#include "CrashReport.h"
#include "ExitCodes.h"
#include "HostSupport.h"
#include "LoadDiagnosis.h"
#include "RequestDiagnosis.h"
#include "SourcesReport.h"
#include "Tavrek.h"
#include "VersionInfo.h"

/* Larger than the 1024 bytes a driver needs for its usage text. */
#define USAGE_BUFFER_SIZE 4096

/* The driver's exports, as Tavrek.h declares them. */
typedef QelResGetNameFn GetNameFn;
typedef QelResUsageFn UsageFn;
typedef QelResGetOriginalFn GetOriginalFn;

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

/* The driver's resource name; null, with *status set, when it gives none. */
static const char *ResourceName(HMODULE module, const char *path, int *status) {
    GetNameFn getName = (GetNameFn)FindExport(module, path, "QelResGetName");
    if (!getName) {
        *status = QELHOST_EXIT_NOT_LOADED;
        return NULL;
    }
    NoteCall("QelResGetName");
    const char *name = getName();
    NoteCall(NULL);
    if (!name) {
        fprintf(stderr, "qelhost: QelResGetName returned no name\n");
        *status = QELHOST_EXIT_REQUEST_FAILED;
    }
    return name;
}

static int RunName(HMODULE module, const char *path) {
    int status;
    const char *name = ResourceName(module, path, &status);
    if (!name)
        return status;
    printf("%s\n", name);
    return QELHOST_EXIT_OK;
}

/* The sources of the resource that the driver names. */
static int RunSources(HMODULE module, const char *path, int (*run)(const char *, const char *)) {
    int status;
    const char *name = ResourceName(module, path, &status);
    if (!name)
        return status;
    NoteActivity("asking the sources");
    status = run(path, name);
    NoteActivity(NULL);
    return status;
}

/* The driver's usage text in `buffer`, or null when it gives none. */
static const char *UsageText(UsageFn usage, char *buffer, size_t size) {
    NoteCall("QelResUsage");
    const int given = usage(buffer, (uint32_t)size);
    NoteCall(NULL);
    if (!given)
        return NULL;
    /* A driver that fills the whole buffer leaves no terminator. */
    buffer[size - 1] = '\0';
    return buffer;
}

static int RunUsage(HMODULE module, const char *path) {
    UsageFn usage = (UsageFn)FindExport(module, path, "QelResUsage");
    if (!usage)
        return QELHOST_EXIT_NOT_LOADED;
    static char buffer[USAGE_BUFFER_SIZE];
    if (!UsageText(usage, buffer, sizeof buffer)) {
        fprintf(stderr, "qelhost: QelResUsage returned 0\n");
        return QELHOST_EXIT_REQUEST_FAILED;
    }
    fputs(buffer, stdout);
    const size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n')
        putchar('\n');
    return QELHOST_EXIT_OK;
}

static int RunGetOriginal(HMODULE module, char *path, char *response, char *tempFolder, char *mode,
                          int requireSources) {
    GetOriginalFn getOriginal = (GetOriginalFn)FindExport(module, path, "QelResGetOriginal");
    if (!getOriginal)
        return QELHOST_EXIT_NOT_LOADED;
    char *argv[5] = {path, strcmp(response, "-") == 0 ? NULL : response, tempFolder, mode, NULL};
    const int argc = mode ? 4 : 3;
    NameList before;
    ListFolder(tempFolder, &before);
    SetLastError(0);
    NoteCall("QelResGetOriginal");
    const int result = getOriginal(argc, argv);
    const DWORD error = GetLastError();
    NoteCall(NULL);
    /* The driver may have written to stdout: its lines come out before
       our status, and stdout carries nothing of ours. */
    fflush(stdout);
    if (result) {
        FreeNames(&before);
        fprintf(stderr, "qelhost: get-original: %d\n", result);
        return requireSources ? RunSources(module, path, RequireSources) : QELHOST_EXIT_OK;
    }
    fprintf(stderr, "qelhost: get-original: 0, ");
    PrintError(error, NULL);
    EchoRequest(response, argv[1] == NULL, tempFolder, mode);
    if (error == ERROR_INVALID_PARAMETER) {
        /* What the driver takes is its own to tell. */
        UsageFn usage = (UsageFn)(AnyFn)GetProcAddress(module, "QelResUsage");
        static char buffer[USAGE_BUFFER_SIZE];
        ExplainInvalidParameter(usage ? UsageText(usage, buffer, sizeof buffer) : NULL);
    } else {
        ExplainResponse(response, argv[1] == NULL);
        ExplainTempFolder(error, tempFolder, argv[1] == NULL, response, &before);
    }
    FreeNames(&before);
    return QELHOST_EXIT_REQUEST_FAILED;
}

int main(int argc, char **argv) {
    /* The driver's DLLs are taken beside qelhost, then along PATH in its
       order, never from the current folder. */
    RestrictDllSearch();
    CommandLine line;
    if (!ParseCommandLine(argc, argv, &line))
        return QELHOST_EXIT_USAGE;
    if (line.command == COMMAND_HELP) {
        PrintHelp();
        return QELHOST_EXIT_OK;
    }
    if (line.command == COMMAND_VERSION)
        return ShowVersion(line.driver);

    /* The file named, by its full path, which every message names. */
    char *path = FullPath(line.driver);
    if (!path) {
        fprintf(stderr, "qelhost: no memory for the driver's path\n");
        return QELHOST_EXIT_NOT_LOADED;
    }
    /* No error boxes: a failed load is reported here, on stderr, and so
       is a crash. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    CatchCrashes();
    NoteDriverPath(path);
    NoteActivity("loading the driver");
    HMODULE module = LoadDriver(path);
    NoteActivity(NULL);
    if (!module) {
        free(path);
        return QELHOST_EXIT_NOT_LOADED;
    }
    NoteDriverModule(module);

    int status;
    if (line.command == COMMAND_NAME)
        status = RunName(module, path);
    else if (line.command == COMMAND_USAGE)
        status = RunUsage(module, path);
    else if (line.command == COMMAND_SOURCES)
        status = RunSources(module, path, ShowSources);
    else
        status = RunGetOriginal(module, path, line.response, line.tempFolder, line.mode,
                                line.requireSources);

    fflush(stdout);
    NoteActivity("unloading the driver");
    FreeLibrary(module);
    UnloadNeededDlls();
    NoteActivity(NULL);
    free(path);
    return status;
}
