/* qelhost's version and a driver's, from its version resource. */

#include <stdio.h>
#include <stdlib.h>

#include "DllSearch.h"
#include "ExitCodes.h"
#include "HostSupport.h"
#include "PeImage.h"
#include "VersionInfo.h"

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

/* The image at `driver` opened and its headers read: its machine in
   `image`, or 0 with the reason on stderr. */
static int ReadImage(const char *driver, PeImage *image) {
    char text[1024];
    const DWORD attributes = GetFileAttributesA(driver);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "qelhost: driver '%s' is a folder, not a Windows image\n", driver);
        return 0;
    }
    /* The system's reason, which fopen would not keep. */
    HANDLE file = CreateFileA(driver, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const int absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        fprintf(stderr, "qelhost: driver '%s' %s: error %lu: %s\n", driver,
                absent ? "not found" : "cannot be read", (unsigned long)error,
                SystemText(error, driver, text, sizeof text));
        return 0;
    }
    CloseHandle(file);
    switch (PeRead(driver, image)) {
    case PE_OK:
        return 1;
    case PE_CANNOT_OPEN:
        fprintf(stderr, "qelhost: driver '%s' cannot be read\n", driver);
        return 0;
    case PE_NOT_PE:
        fprintf(stderr, "qelhost: driver '%s' is not a Windows image (no MZ and PE signatures)\n",
                driver);
        return 0;
    default:
        fprintf(stderr,
                "qelhost: driver '%s' is a damaged Windows image (its headers point "
                "outside the file)\n",
                driver);
        return 0;
    }
}

/* "LABEL 'PATH': PRODUCT VERSION, MACHINE, file version N, commit C
   (DESCRIPTION)" on stdout, from the file's version resource. */
static void PrintFileVersion(const char *label, const char *path, const char *width) {
    DWORD ignored = 0;
    SetLastError(0);
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    const DWORD error = GetLastError();
    char text[1024];
    if (size == 0) {
        printf("%s '%s': %s, no version resource (error %lu: %s)\n", label, path, width,
               (unsigned long)error, SystemText(error, path, text, sizeof text));
        return;
    }
    void *info = malloc(size);
    if (!info || !GetFileVersionInfoA(path, 0, size, info)) {
        const DWORD readError = info ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        printf("%s '%s': its version resource cannot be read (error %lu: %s)\n", label, path,
               (unsigned long)readError, SystemText(readError, path, text, sizeof text));
        free(info);
        return;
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
        values[i] =
            VerQueryValueA(info, query, (void **)&value, &length) && length > 0 ? value : NULL;
    }
    printf("%s '%s': %s %s, %s", label, path, values[0] ? values[0] : "(no product name)",
           values[1] ? values[1] : "(no product version)", width);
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
}

/* Each DLL the driver needs, with the file qelhost would take for it. */
static void ShowNeededDlls(const char *driver) {
    static NeededDlls needed;
    FindNeededDlls(driver, &needed);
    for (int i = 0; i < needed.count; ++i) {
        const NeededDll *dll = &needed.dlls[i];
        if (!dll->path[0]) {
            printf("%s: not found beside " HOST_FILE " or in an absolute folder of PATH\n",
                   dll->name);
            continue;
        }
        static PeImage image;
        char machine[32];
        const PeResult read = PeRead(dll->path, &image);
        PrintFileVersion(dll->name, dll->path,
                         read == PE_OK ? PeMachineName(image.machine, machine, sizeof machine)
                                       : "not a Windows image");
    }
}

/* Its own version, then that of the driver at `driver`, a full path, with
   the machine the driver was built for, then each DLL it needs. */
static int ShowDriverVersion(const char *driver) {
    char machine[32];
    const char *own = PeMachineName(HOST_MACHINE, machine, sizeof machine);
#ifdef TAVREK_COMMIT
    printf("qelhost %s (%s), commit %s\n", QELHOST_VERSION, own, TAVREK_COMMIT);
#else
    printf("qelhost %s (%s)\n", QELHOST_VERSION, own);
#endif
    fflush(stdout);
    static PeImage image;
    if (!ReadImage(driver, &image))
        return QELHOST_EXIT_NOT_LOADED;
    PrintFileVersion("driver", driver, PeMachineName(image.machine, machine, sizeof machine));
    ShowNeededDlls(driver);
    return QELHOST_EXIT_OK;
}

/* Settles on one path and leaves the printing to ShowDriverVersion, which returns QELHOST_EXIT_OK
   on every path; running out of memory for the path is thus the one failure status. */
int ShowVersion(const char *given) {
    char fallback[MAX_PATH + 16];
    char *full = NULL;
    const char *driver = fallback;
    if (given) {
        full = FullPath(given);
        if (!full) {
            fprintf(stderr, "qelhost: no memory for the driver's path\n");
            return QELHOST_EXIT_NOT_LOADED;
        }
        driver = full;
    } else {
        char host[MAX_PATH];
        HostFolder(host, sizeof host);
        snprintf(fallback, sizeof fallback, "%s%c%s", host, SEPARATOR, DRIVER_FILE);
    }
    const int status = ShowDriverVersion(driver);
    /* `driver` may point to this text, so it is freed only after the call; it is still NULL when
       the fallback was used, which free accepts. */
    free(full);
    return status;
}
