/* The part of Windows that the driver, the stand-ins, the host and their
   tests use, for the native Linux build (sanitizers, fuzzing, valgrind).
   The Windows build never sees this file: there <windows.h> and msvcrt
   give the same names.

   One shared library holds it, so every module of a process shares one
   last-error value per thread, as they share kernel32's on Windows. */
#ifndef TAVREK_PLATFORM_H
#define TAVREK_PLATFORM_H

#ifdef _WIN32
#error "TavrekPlatform.h is for the native build; Windows has <windows.h>"
#endif

/* The C++ header first: it removes C macros of these names, so a later
   include must not undo the stream wrappers below. */
#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <strings.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Types and calling conventions: 32-bit values as on Windows. */
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef uint16_t WORD;
typedef unsigned char BYTE;
typedef void *HANDLE;
typedef void *HMODULE;
typedef void *HINSTANCE;
typedef void *LPVOID;
typedef intptr_t (*FARPROC)(void);
typedef union LARGE_INTEGER {
    int64_t QuadPart;
} LARGE_INTEGER;

#define WINAPI
#define __cdecl
#define __stdcall
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

/* Win32 error values the project passes on or tests for. */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_WRITE_FAULT 29u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_OPEN_FAILED 110u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_DIRECTORY 267u
#define ERROR_TIMEOUT 1460u
#define RPC_S_SERVER_UNAVAILABLE 1722u
#define ERROR_NOT_SUPPORTED 50u

/* The calling thread's last-error value. */
DWORD GetLastError(void);
void SetLastError(DWORD error);

/* The Win32 error value for an errno value; `path`, when given, tells a
   missing file (2) from a missing folder on its way (3). */
DWORD TavrekErrorFromErrno(int error, const char *path);

/* GetTempFileNameA as the driver calls it: with unique number 0 it
   creates the empty file folder\PREFIXhhhh.tmp (at most three prefix
   characters, '/' as separator) and returns the number; 0 on failure with
   the last-error value (267 for a missing folder, as under Wine). */
UINT GetTempFileNameA(const char *folder, const char *prefix, UINT unique, char *path);

/* Streams that leave the last-error value of a failure, as msvcrt's do. */
FILE *TavrekFopen(const char *path, const char *mode);
int TavrekFclose(FILE *stream);
int TavrekFflush(FILE *stream);
size_t TavrekFwrite(const void *data, size_t size, size_t count, FILE *stream);
int TavrekFprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define fopen(path, mode) TavrekFopen(path, mode)
#define fclose(stream) TavrekFclose(stream)
#define fflush(stream) TavrekFflush(stream)
#define fwrite(data, size, count, stream) TavrekFwrite(data, size, count, stream)
#define fprintf(...) TavrekFprintf(__VA_ARGS__)

/* msvcrt's names. _stricmp folds A to Z only, whatever the locale. */
int _stricmp(const char *a, const char *b);
int _vscprintf(const char *format, va_list args);
#define _snprintf snprintf
#define _vsnprintf vsnprintf

/* Environment. */
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
BOOL SetEnvironmentVariableA(const char *name, const char *value);

/* Counters shared between threads. */
LONG InterlockedIncrement(volatile LONG *target);
LONG InterlockedDecrement(volatile LONG *target);
LONG InterlockedCompareExchange(volatile LONG *target, LONG exchange, LONG comparand);

/* Local time. */
typedef struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} SYSTEMTIME;
void GetLocalTime(SYSTEMTIME *now);

/* Texts of the error values above; 0 for one without a text. */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
DWORD FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer,
                     DWORD size, va_list *args);
void *LocalFree(void *block);

/* Files, a named lock, threads: handles of one kind each. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 1u
#define FILE_SHARE_WRITE 2u
#define FILE_SHARE_DELETE 4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_FAILED 0xFFFFFFFFu

HANDLE CreateFileA(const char *path, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void *buffer, DWORD size, DWORD *got, void *overlapped);
BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *overlapped);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size);
BOOL CloseHandle(HANDLE handle);
/* A lock shared by every process that names it; held by one at a time. */
HANDLE CreateMutexA(void *security, BOOL initialOwner, const char *name);
BOOL ReleaseMutex(HANDLE mutex);
/* A lock: takes it. A thread: waits for its end. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg,
                         unsigned flags, unsigned *id);

/* Folders and files by name. */
typedef struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    char cFileName[MAX_PATH];
} WIN32_FIND_DATAA;
DWORD GetFileAttributesA(const char *path);
BOOL CreateDirectoryA(const char *path, void *security);
BOOL RemoveDirectoryA(const char *path);
BOOL DeleteFileA(const char *path);
DWORD GetCurrentDirectoryA(DWORD size, char *buffer);
/* $TMPDIR, else /tmp, with a trailing '/'. */
DWORD GetTempPathA(DWORD size, char *buffer);
DWORD GetCurrentProcessId(void);
/* Symbolic links show as reparse points (and folders, when they lead to
   one); they are never followed into. */
/* `pattern` is "folder/ *" (without the space): every entry of the folder;
   an empty folder is refused (3), never read as "/". */
HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA *data);
BOOL FindClose(HANDLE search);

/* Modules: shared objects. */
HMODULE LoadLibraryA(const char *path);
/* An already loaded module by its file name, e.g. "QelCommon.so". */
HMODULE GetModuleHandleA(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);
BOOL FreeLibrary(HMODULE module);
/* Only the running program's own path (module null). */
DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size);
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u
UINT SetErrorMode(UINT mode);

#ifdef __cplusplus
}
#endif

#endif
