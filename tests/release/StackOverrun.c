/* A driver, never shipped, whose get-original copies the temporary
   folder into a 16-byte buffer: a folder of 16 characters or more
   overruns it. Without a mode, byte by byte into a buffer on its stack,
   which only the stack protector sees; with the mode "memcpy", by one
   memcpy into a static buffer, which only the fortified memcpy sees.
   Built once with the shipped binaries' hardening (StackOverrun.dll) and
   once without (StackOverrunBare.dll), for the suite to see which of them
   stops the overrun. With the mode "host-guard" it prints instead the
   value of the host's own guard, which lies at the RVA the variable
   STACK_OVERRUN_HOST_GUARD_RVA names (hex), from the host's symbols. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exported: declared so before the driver's header declares them. */
#include <stdint.h>
__declspec(dllexport) const char *__cdecl QelResGetName(void);
__declspec(dllexport) int __cdecl QelResUsage(char *buffer, uint32_t size);
__declspec(dllexport) int __cdecl QelResGetOriginal(int argc, char **argv);
#include "Tavrek.h"

__declspec(dllexport) const char *__cdecl QelResGetName(void) {
    return "OVERRUN";
}

__declspec(dllexport) int __cdecl QelResUsage(char *buffer, uint32_t size) {
    static const char text[] = "overrun usage\n";
    if (!buffer || size < sizeof text)
        return 0;
    memcpy(buffer, text, sizeof text);
    return 1;
}

/* Out of line, so that the copy lands in a frame of its own. */
__attribute__((noinline)) static size_t CopyFolder(const char *folder) {
    char copy[16];
    volatile char *to = copy;
    size_t n = 0;
    do
        to[n] = folder[n];
    while (folder[n++]);
    return strlen(copy);
}

static char gCopy[16];

__attribute__((noinline)) static size_t CopyFolderAtOnce(const char *folder) {
    memcpy(gCopy, folder, strlen(folder) + 1);
    return strlen(gCopy);
}

__declspec(dllexport) int __cdecl QelResGetOriginal(int argc, char **argv) {
    if (argc < 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (argc > 3 && strcmp(argv[3], "memcpy") == 0)
        return CopyFolderAtOnce(argv[2]) > 0;
    if (argc > 3 && strcmp(argv[3], "host-guard") == 0) {
        char rva[32];
        DWORD n = GetEnvironmentVariableA("STACK_OVERRUN_HOST_GUARD_RVA", rva, sizeof rva);
        if (n == 0 || n >= sizeof rva) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        const unsigned long long guard =
            *(const UINT_PTR *)((const char *)GetModuleHandleA(NULL) + strtoul(rva, NULL, 16));
        printf("host guard: %08lx%08lx\n", (unsigned long)(guard >> 32), (unsigned long)guard);
        fflush(stdout);
        return 1;
    }
    return CopyFolder(argv[2]) > 0;
}

#ifdef STACK_OVERRUN_GUARDED
/* The guard as the entry left it, for the suite to see it seeded. */
extern UINT_PTR __stack_chk_guard;

__declspec(dllexport) UINT_PTR __cdecl StackOverrunGuard(void) {
    return __stack_chk_guard;
}
#endif
