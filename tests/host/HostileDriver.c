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
     crash-at-entry          QelResGetName calls HostileCrashAtEntry, an
                             export whose first instruction writes to 0
     crash-unexported        QelResGetName calls a function that is not
                             exported, which writes to 0
     crash-damaged-exports   QelResGetName damages the export table in
                             memory (its name table out of the image),
                             then writes to 0
     overflow                QelResGetName recurses until the stack
                             runs out
     usage-crlf              QelResUsage gives a text with CR LF line ends
   Modes may be combined, separated by commas. Any other mode behaves. */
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
    char value[256];
    DWORD n = GetEnvironmentVariableA("HOSTILE_DRIVER_MODE", value, sizeof value);
    if (n == 0 || n >= sizeof value)
        return 0;
    const size_t length = strlen(mode);
    for (const char *item = value; *item;) {
        const size_t itemLength = strcspn(item, ",");
        if (itemLength == length && strncmp(item, mode, length) == 0)
            return 1;
        item += itemLength + (item[itemLength] == ',');
    }
    return 0;
}

/* A write to address 0 in the function that uses it, through a pointer
   the compiler cannot know, so that the write stays. */
static int *volatile gNowhere;
#define CRASH_IN_CRASH_MODE()                                                                      \
    do {                                                                                           \
        if (ModeIs("crash"))                                                                       \
            *gNowhere = 1;                                                                         \
    } while (0)

static HINSTANCE gInstance;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    gInstance = instance;
    if (reason == DLL_PROCESS_ATTACH && ModeIs("init-fails"))
        return FALSE;
    return TRUE;
}

/* An export whose first instruction writes to address 0. */
__declspec(dllexport) __attribute__((naked)) void HostileCrashAtEntry(void) {
    __asm__ volatile("movl $1, 0\n\tret");
}

/* A function that is not exported: the crash lies in it, some way in.
   It calls out, so that it has a frame and its unwind data under either
   compiler (clang gives a leaf that never moves the stack none). */
__attribute__((noinline)) static int Unexported(int value) {
    if (value > 0)
        *gNowhere = value;
    Sleep(0);
    return value + 1;
}

/* Deep enough to use up any stack; the depth is not known to the compiler. */
static volatile int gDepthLimit;
__attribute__((noinline)) static int Recurse(int depth) {
    volatile char frame[4096];
    frame[0] = (char)depth;
    /* At an index not known in advance: clang keeps no more of a
       volatile array than it sees used, and every frame must take its
       page, under either compiler. */
    frame[(unsigned)depth % sizeof frame] = (char)depth;
    if (gDepthLimit && depth >= gDepthLimit)
        return frame[0];
    return Recurse(depth + 1) + frame[0];
}

/* The export table's name table moved out of the image, in memory. */
static void DamageExports(void) {
    BYTE *base = (BYTE *)gInstance;
    IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
    IMAGE_EXPORT_DIRECTORY *dir =
        (IMAGE_EXPORT_DIRECTORY *)(base +
                                   nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT]
                                       .VirtualAddress);
    DWORD old;
    if (VirtualProtect(dir, sizeof *dir, PAGE_READWRITE, &old))
        dir->AddressOfNames = 0x7FFFFFF0;
}

static void (*volatile gAtEntry)(void) = HostileCrashAtEntry;
static int (*volatile gUnexported)(int) = Unexported;

__declspec(dllexport) const char *__cdecl QelResGetName(void) {
    CRASH_IN_CRASH_MODE();
    if (ModeIs("crash-at-entry"))
        gAtEntry();
    if (ModeIs("crash-unexported"))
        gUnexported(1);
    if (ModeIs("crash-damaged-exports")) {
        DamageExports();
        *gNowhere = 1;
    }
    if (ModeIs("overflow"))
        Recurse(0);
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
    if (ModeIs("usage-crlf")) {
        static const char crlf[] = "hostile usage\r\nsecond line\r\n";
        if (size < sizeof crlf)
            return 0;
        memcpy(buffer, crlf, sizeof crlf);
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
