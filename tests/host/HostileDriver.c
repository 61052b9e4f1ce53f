/* A resource driver that misbehaves as HOSTILE_DRIVER_MODE says, for
   trying how qelhost copes:
     init-fails              DllMain refuses to load
     null-name               QelResGetName gives a null pointer
     usage-zero              QelResUsage gives 0
     usage-unterminated      QelResUsage fills the whole buffer, no NUL
     original-zero-no-error  QelResGetOriginal gives 0 and last-error 0
     original-error          QelResGetOriginal gives 0 and the last-error
                             value HOSTILE_DRIVER_ERROR (decimal)
     original-empty-response the same, after creating the response file
                             empty
     original-temp-file      the same, after creating an empty file
                             HOSTILE.tmp in the temporary folder
     crash                   every export writes to address 0, in its own
                             code
   Any other mode behaves. */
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

static int ModeIs(const char *mode) {
    char value[64];
    DWORD n = GetEnvironmentVariableA("HOSTILE_DRIVER_MODE", value, sizeof value);
    return n > 0 && n < sizeof value && strcmp(value, mode) == 0;
}

/* A write to address 0 in the function that uses it, through a pointer
   the compiler cannot know, so that the write stays. */
static int *volatile gNowhere;
#define CRASH_IN_CRASH_MODE()                                                                      \
    do {                                                                                           \
        if (ModeIs("crash"))                                                                       \
            *gNowhere = 1;                                                                         \
    } while (0)

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH && ModeIs("init-fails"))
        return FALSE;
    return TRUE;
}

__declspec(dllexport) const char *__cdecl QelResGetName(void) {
    CRASH_IN_CRASH_MODE();
    return ModeIs("null-name") ? NULL : "HOSTILE";
}

__declspec(dllexport) int __cdecl QelResUsage(char *buffer, uint32_t size) {
    CRASH_IN_CRASH_MODE();
    if (ModeIs("usage-zero"))
        return 0;
    if (ModeIs("usage-unterminated")) {
        memset(buffer, 'U', size);
        return 1;
    }
    static const char text[] = "hostile usage\n";
    if (size < sizeof text)
        return 0;
    memcpy(buffer, text, sizeof text);
    return 1;
}

__declspec(dllexport) int __cdecl QelResGetOriginal(int argc, char **argv) {
    CRASH_IN_CRASH_MODE();
    if (ModeIs("original-zero-no-error")) {
        SetLastError(0);
        return 0;
    }
    if (ModeIs("original-empty-response") && argc > 1 && argv[1]) {
        HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    if (ModeIs("original-temp-file") && argc > 2) {
        char path[MAX_PATH];
        if ((size_t)_snprintf(path, sizeof path - 1, "%s\\HOSTILE.tmp", argv[2]) <
            sizeof path - 1) {
            path[sizeof path - 1] = '\0';
            HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        }
    }
    if (ModeIs("original-error") || ModeIs("original-empty-response") ||
        ModeIs("original-temp-file")) {
        char value[16];
        DWORD n = GetEnvironmentVariableA("HOSTILE_DRIVER_ERROR", value, sizeof value);
        SetLastError(n > 0 && n < sizeof value ? strtoul(value, NULL, 10) : 0);
        return 0;
    }
    return 1;
}
