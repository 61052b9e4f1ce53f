/* qelhost's version and a driver's, from its version resource. */

#include <stdio.h>
#include <stdlib.h>

#include "ExitCodes.h"
#include "HostSupport.h"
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

/* Its own version, then that of the driver at `driver`, a full path. */
static int ShowDriverVersion(const char *driver) {
#ifdef TAVREK_COMMIT
    printf("qelhost %s, commit %s\n", QELHOST_VERSION, TAVREK_COMMIT);
#else
    printf("qelhost %s\n", QELHOST_VERSION);
#endif
    DWORD ignored = 0;
    /* Cleared first, so that a size of 0 is not reported with an error left over from an earlier
       call. */
    SetLastError(0);
    const DWORD size = GetFileVersionInfoSizeA(driver, &ignored);
    /* Read at once: the attribute query below may replace the value, and the message needs the one
       from the size call. */
    const DWORD error = GetLastError();
    char text[1024];
    if (size == 0) {
        /* A size of 0 comes back both for a missing file and for one without the resource; the
           attributes tell the two apart. */
        const int absent = GetFileAttributesA(driver) == INVALID_FILE_ATTRIBUTES;
        printf("driver '%s': %s (error %lu: %s)\n", driver,
               absent ? "not found" : "no version resource", (unsigned long)error,
               SystemText(error, driver, text, sizeof text));
        return QELHOST_EXIT_OK;
    }
    void *info = malloc(size);
    if (!info || !GetFileVersionInfoA(driver, 0, size, info)) {
        /* GetLastError is asked only when the read itself failed; a failed malloc gets its error
           value here. */
        const DWORD readError = info ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        printf("driver '%s': its version resource cannot be read (error %lu: %s)\n", driver,
               (unsigned long)readError, SystemText(readError, driver, text, sizeof text));
        free(info);
        return QELHOST_EXIT_OK;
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
        /* The block's name is the language and then the code page, each as four hex digits: the
           defaults 0x0409 and 1200 (0x04b0) give \StringFileInfo\040904b0\ProductName. */
        snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, codePage,
                 keys[i]);
        char *value;
        /* The text is not copied: the pointer leads into `info`, which must outlive the last
           printf. A missing or empty string becomes NULL. */
        values[i] =
            VerQueryValueA(info, query, (void **)&value, &length) && length > 0 ? value : NULL;
    }
    printf("driver '%s': %s %s", driver, values[0] ? values[0] : "(no product name)",
           values[1] ? values[1] : "(no product version)");
    VS_FIXEDFILEINFO *fixed;
    /* The fixed part is binary and needs no translation. Each 32-bit half holds two numbers, high
       word first: 0x00010002 and 0x00030004 print as 1.2.3.4. */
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
