/* The native build's stand-in for the part of Windows the project uses;
   see TavrekPlatform.h. */
#define _GNU_SOURCE
#include "TavrekPlatform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The wrappers below call the C runtime's own functions. */
#undef fopen
#undef fclose
#undef fflush
#undef fwrite
#undef fprintf

/* Win32 calls are carried out here with POSIX and C runtime calls, and their failures become Win32
   error values. On a typical failure SetErrorFromErrno turns errno into such a value through
   TavrekErrorFromErrno and stores it in this per-thread variable, where the caller reads it with
   GetLastError. Success leaves the old value standing, so it has meaning just after a call has
   reported failure. Files, locks, threads and folder searches share one heap record, Handle: a
   create call allocates it, later calls check its kind, and CloseHandle, or FindClose for a
   search, frees it. */
static _Thread_local DWORD gLastError;

DWORD GetLastError(void) {
    return gLastError;
}

void SetLastError(DWORD error) {
    gLastError = error;
}

/* 1 if the folder part of `path` exists (a bare name: the current one). */
static int FolderOfPathExists(const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash)
        return 1;
    /* For "/x" the slash is the first character, so one byte is kept and the folder is "/", not an
       empty name. For "/tmp/x" the length is 4, giving "/tmp". */
    size_t length = slash == path ? 1 : (size_t)(slash - path);
    char *folder = (char *)malloc(length + 1);
    /* Without memory the folder counts as present, so the caller reports a missing file rather
       than a missing folder. */
    if (!folder)
        return 1;
    memcpy(folder, path, length);
    folder[length] = '\0';
    /* stat follows symbolic links, so a link that leads to a folder counts as a folder. */
    struct stat st;
    int exists = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
    free(folder);
    return exists;
}

/* The errno value comes in as an argument, so the malloc and stat calls made by FolderOfPathExists
   can't disturb the choice. For ENOENT, "/tmp/a/x" gives 3 when "/tmp/a" is missing and 2 when
   only "x" is; a null path gives 3. Values without a case of their own end as ERROR_GEN_FAILURE. */
DWORD TavrekErrorFromErrno(int error, const char *path) {
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        /* Windows gives an empty name "path not found" too. */
        return path && *path && FolderOfPathExists(path) ? ERROR_FILE_NOT_FOUND
                                                         : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

/* Reads errno at the moment of the call, so it has to come straight after the failed call, before
   free, close or anything else that may change errno. */
static void SetErrorFromErrno(const char *path) {
    SetLastError(TavrekErrorFromErrno(errno, path));
}

/* Zero asks for a search: names are tried until one can be created, and the empty file stays
   behind as the reservation. A nonzero number only formats a name from its low 16 bits; no file is
   created and none is looked for. The caller's path buffer is written on success alone and must
   hold up to MAX_PATH bytes. */
UINT GetTempFileNameA(const char *folder, const char *prefix, UINT unique, char *path) {
    if (!folder || !prefix || !path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t folderLength = strlen(folder);
    /* strnlen stops after three characters, so a longer prefix is cut: "ABCDE" contributes "ABC". */
    const size_t prefixLength = strnlen(prefix, 3);
    /* An empty folder counts as not separated, so a '/' is still added after it and the name
       begins at the root, although the folder check below looks at ".". */
    const int separated = folderLength > 0 && folder[folderLength - 1] == '/';
    /* folder, separator, prefix, four hex digits, ".tmp", NUL */
    if (folderLength + !separated + prefixLength + 4 + 4 + 1 > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    struct stat st;
    if (stat(folderLength ? folder : ".", &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    /* The length check above reserves four hex digits and the NUL, so these unchecked copies and
       the later snprintf fit. With "/tmp" and a three-letter prefix the reserve is 4 + 1 + 3 + 4 +
       4 + 1 = 17 bytes. */
    char base[MAX_PATH];
    memcpy(base, folder, folderLength);
    size_t at = folderLength;
    if (!separated)
        base[at++] = '/';
    memcpy(base + at, prefix, prefixLength);
    at += prefixLength;
    if (unique) {
        snprintf(base + at, sizeof base - at, "%X.tmp", unique & 0xFFFFu);
        memcpy(path, base, strlen(base) + 1);
        return unique;
    }

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* Mixing the clock's milliseconds with the process id spreads the starting points of processes
       that run at the same time. Uniqueness doesn't depend on it; the exclusive open below decides
       that. */
    UINT start = (UINT)((now.tv_sec * 1000 + now.tv_nsec / 1000000) ^ getpid()) & 0xFFFFu;
    /* Zero is the failure result, so it can't serve as a file number. */
    if (!start)
        start = 1;
    UINT number = start;
    do {
        snprintf(base + at, sizeof base - at, "%X.tmp", number);
        /* O_EXCL makes the test for existence and the creation one step, so two processes or
           threads can't both obtain the same name. */
        int fd = open(base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            memcpy(path, base, strlen(base) + 1);
            return number;
        }
        /* Only a name already taken is worth another try. Another error, such as a folder without
           write permission, would come back for each number, so the search ends with that error. */
        if (errno != EEXIST) {
            SetErrorFromErrno(base);
            return 0;
        }
        /* Numbers run from 1 to FFFF and wrap past zero. A start of FFFE tries FFFE, FFFF, 1, 2
           and so on; when the start comes round again, all 65535 names were taken. */
        number = (number & 0xFFFFu) == 0xFFFFu ? 1 : number + 1;
    } while (number != start);
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

FILE *TavrekFopen(const char *path, const char *mode) {
    FILE *stream = fopen(path, mode);
    if (!stream)
        SetErrorFromErrno(path);
    return stream;
}

int TavrekFclose(FILE *stream) {
    int result = fclose(stream);
    /* A stream error has no path to examine, so null is passed on; errno alone then picks the
       value. */
    if (result != 0)
        SetErrorFromErrno(NULL);
    return result;
}

int TavrekFflush(FILE *stream) {
    int result = fflush(stream);
    if (result != 0)
        SetErrorFromErrno(NULL);
    return result;
}

size_t TavrekFwrite(const void *data, size_t size, size_t count, FILE *stream) {
    size_t written = fwrite(data, size, count, stream);
    /* A short count is the sign of failure; the items that did get written are still reported to
       the caller. */
    if (written != count)
        SetErrorFromErrno(NULL);
    return written;
}

int TavrekFprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = vfprintf(stream, format, args);
    va_end(args);
    if (result < 0)
        SetErrorFromErrno(NULL);
    return result;
}

static unsigned char FoldLetter(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* Bytes are compared as unsigned, so those above 127 sort after the ASCII letters. The loop tests
   only the first text for its end: if the second ends sooner, its NUL differs from the other byte
   and stops the loop. "ALL" against "all" gives 0; "ALL" against "AL" gives 108, the code of 'l'
   less 0. */
int _stricmp(const char *a, const char *b) {
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    while (*x && FoldLetter(*x) == FoldLetter(*y)) {
        ++x;
        ++y;
    }
    return (int)FoldLetter(*x) - (int)FoldLetter(*y);
}

/* With a null buffer and size 0, vsnprintf only measures: the result is the length without the
   NUL. It consumes args, so a caller that formats afterwards needs a va_copy or a fresh va_start. */
int _vscprintf(const char *format, va_list args) {
    return vsnprintf(NULL, 0, format, args);
}

/* Copies a text out as the Win32 text getters do: its length, or when the
   buffer is too small the size needed, terminator included. */
static DWORD CopyTextOut(const char *text, char *buffer, DWORD size) {
    size_t length = strlen(text);
    if (length + 1 > size)
        return (DWORD)(length + 1);
    memcpy(buffer, text, length + 1);
    return (DWORD)length;
}

/* A variable set to an empty text also returns 0 when the buffer has room, but leaves the
   last-error value alone. To tell it from a missing one, a caller clears that value first and then
   looks for ERROR_ENVVAR_NOT_FOUND. */
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
    const char *value = getenv(name);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return CopyTextOut(value, buffer, size);
}

/* A null value removes the variable, and removing one that isn't set succeeds too. */
BOOL SetEnvironmentVariableA(const char *name, const char *value) {
    int result = value ? setenv(name, value, 1) : unsetenv(name);
    if (result != 0) {
        SetErrorFromErrno(NULL);
        return FALSE;
    }
    return TRUE;
}

LONG InterlockedIncrement(volatile LONG *target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG *target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

/* When the exchange fails, the builtin stores the value it found into comparand; when it succeeds,
   comparand already equals the old value. Returning comparand therefore gives the previous value
   in both cases, and the caller knows the exchange took place if the result equals what it passed. */
LONG InterlockedCompareExchange(volatile LONG *target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

void GetLocalTime(SYSTEMTIME *now) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    /* struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
       months from 1; weekdays start at Sunday as 0 in both. */
    now->wYear = (WORD)(local.tm_year + 1900);
    now->wMonth = (WORD)(local.tm_mon + 1);
    now->wDayOfWeek = (WORD)local.tm_wday;
    now->wDay = (WORD)local.tm_mday;
    now->wHour = (WORD)local.tm_hour;
    now->wMinute = (WORD)local.tm_min;
    now->wSecond = (WORD)local.tm_sec;
    now->wMilliseconds = (WORD)(ts.tv_nsec / 1000000);
}

/* The system texts, worded as Windows words them. */
static const struct {
    DWORD error;
    const char *text;
} kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {19, "The media is write protected."},
    {29, "The system cannot write to the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {193, "Bad EXE format."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {267, "The directory name is invalid."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
};

/* Looks the id up in kSystemTexts and ignores source, language and args, so no inserts are filled
   in. The result is the length with CR LF but without the NUL: for id 5 the text has 17
   characters, the result is 19, and 20 bytes are needed. */
DWORD FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer,
                     DWORD size, va_list *args) {
    (void)source;
    (void)language;
    (void)args;
    const char *text = NULL;
    for (size_t i = 0; i < sizeof kSystemTexts / sizeof kSystemTexts[0]; ++i)
        if (kSystemTexts[i].error == id)
            text = kSystemTexts[i].text;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !text) {
        SetLastError(317); /* ERROR_MR_MID_NOT_FOUND */
        return 0;
    }
    /* Windows ends each text with CR LF. */
    const size_t length = strlen(text) + 2;
    char *out = buffer;
    /* In this mode buffer is really the address of a char pointer, which receives a new block. The
       caller owns that block and releases it with LocalFree; size isn't consulted. */
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        out = (char *)malloc(length + 1);
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *(char **)buffer = out;
    } else if (!buffer || size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, text, length - 2);
    /* Three bytes are copied so that the literal's own NUL ends the text. */
    memcpy(out + length - 2, "\r\n", 3);
    return (DWORD)length;
}

/* Pairs with the malloc in FormatMessageA. Null is accepted, and the null result is how Win32
   reports success. */
void *LocalFree(void *block) {
    free(block);
    return NULL;
}

/* What a HANDLE points at. */
enum HandleKind { kFile, kLock, kThread, kSearch };
/* One record for the four kinds, with kind telling which fields count: fd for files and locks,
   thread, joined, start and arg for threads, dir for searches. The caller holds its address as an
   opaque HANDLE. */
typedef struct Handle {
    enum HandleKind kind;
    int fd;
    pthread_t thread;
    /* Set once the thread has been joined: a pthread may be joined only once, while a Win32 caller
       may wait on a finished thread again. */
    int joined;
    unsigned (*start)(void *);
    void *arg;
    DIR *dir;
} Handle;

/* calloc leaves the other fields zero, but 0 is a valid descriptor, so fd is set to -1 to show
   that nothing is open. Otherwise closing a thread handle would close standard input. */
static Handle *NewHandle(enum HandleKind kind) {
    Handle *h = (Handle *)calloc(1, sizeof *h);
    if (h) {
        h->kind = kind;
        h->fd = -1;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

/* The comparison with INVALID_HANDLE_VALUE must come before kind is read, since that value is no
   address of a record. Passing a handle of the wrong kind fails with ERROR_INVALID_HANDLE. */
static Handle *AsHandle(HANDLE handle, enum HandleKind kind) {
    Handle *h = (Handle *)handle;
    if (!h || handle == INVALID_HANDLE_VALUE || h->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return h;
}

/* Translates access and disposition into open flags; share, security, flags and the template are
   ignored, so share modes don't keep other openers out. Failure is INVALID_HANDLE_VALUE, not null,
   unlike CreateMutexA. */
HANDLE CreateFileA(const char *path, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    (void)share;
    (void)security;
    (void)flags;
    (void)templateFile;
    int oflags = O_CLOEXEC;
    const int reads = (access & GENERIC_READ) != 0;
    const int writes = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
    oflags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    /* Append access without general write access means that each write goes to the current end of
       the file, which O_APPEND does even with several writers. With GENERIC_WRITE as well, writes
       start at the file position instead. */
    if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE))
        oflags |= O_APPEND;
    switch (disposition) {
    case CREATE_NEW:
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        oflags |= O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Handle *h = NewHandle(kFile);
    if (!h)
        return INVALID_HANDLE_VALUE;
    /* The record is allocated before the file is touched, so running out of memory can't leave a
       newly created or truncated file behind. */
    h->fd = open(path, oflags, 0666);
    if (h->fd < 0) {
        SetErrorFromErrno(path);
        free(h);
        return INVALID_HANDLE_VALUE;
    }
    /* Windows refuses to open a folder as a file. */
    struct stat st;
    /* open accepts a folder for reading, so the check is made on the open descriptor, which also
       rules out a change of the path between check and open. */
    if (fstat(h->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(h->fd);
        free(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

/* One successful read may return fewer bytes than asked for. The end of the file is TRUE with a
   count of 0, so a reading loop must test the count as well as the result. got is required. */
BOOL ReadFile(HANDLE file, void *buffer, DWORD size, DWORD *got, void *overlapped) {
    (void)overlapped;
    Handle *h = AsHandle(file, kFile);
    *got = 0;
    if (!h)
        return FALSE;
    ssize_t n;
    do
        n = read(h->fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetErrorFromErrno(NULL);
        return FALSE;
    }
    *got = (DWORD)n;
    return TRUE;
}

/* Repeats partial writes until the whole block is out, so TRUE means that all size bytes were
   accepted. On failure the count tells how many were written before the error. */
BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *overlapped) {
    (void)overlapped;
    Handle *h = AsHandle(file, kFile);
    *written = 0;
    if (!h)
        return FALSE;
    const char *p = (const char *)data;
    while (*written < size) {
        ssize_t n = write(h->fd, p + *written, size - *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            /* write returning 0 sets no errno. Treating it as a full disk gives the caller a
               definite error and keeps the loop from spinning. */
            if (n == 0)
                errno = ENOSPC;
            SetErrorFromErrno(NULL);
            return FALSE;
        }
        *written += (DWORD)n;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size) {
    Handle *h = AsHandle(file, kFile);
    struct stat st;
    if (!h)
        return FALSE;
    if (fstat(h->fd, &st) != 0) {
        SetErrorFromErrno(NULL);
        return FALSE;
    }
    size->QuadPart = (int64_t)st.st_size;
    return TRUE;
}

/* Creates or opens the lock file without taking the lock; WaitForSingleObject does that. An
   unnamed lock and initial ownership are refused as unsupported. The user id is part of the file
   name, so users sharing a temporary folder get separate locks. */
HANDLE CreateMutexA(void *security, BOOL initialOwner, const char *name) {
    (void)security;
    if (!name || initialOwner) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return NULL;
    }
    /* A lock file that every process naming the lock opens. */
    const char *tmp = getenv("TMPDIR");
    char path[MAX_PATH + 64];
    snprintf(path, sizeof path, "%s/%s.%u.lock", tmp && *tmp ? tmp : "/tmp", name,
             (unsigned)getuid());
    Handle *h = NewHandle(kLock);
    if (!h)
        return NULL;
    /* O_CLOEXEC matters for the lock too: a flock lasts while any copy of the descriptor is open,
       so a program started by this process could otherwise keep it held. The file itself stays on
       disk after use. */
    h->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (h->fd < 0) {
        SetErrorFromErrno(path);
        free(h);
        return NULL;
    }
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    Handle *h = AsHandle(mutex, kLock);
    if (!h)
        return FALSE;
    if (flock(h->fd, LOCK_UN) != 0) {
        SetErrorFromErrno(NULL);
        return FALSE;
    }
    return TRUE;
}

/* The kind of the handle decides what waiting means. File and search handles can't be waited on
   and give WAIT_FAILED. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    (void)milliseconds; /* only INFINITE-like waits are made */
    Handle *h = (Handle *)handle;
    if (!h || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (h->kind == kLock) {
        /* flock locks belong to one open file: they also keep apart the
           threads of one process, each with its own handle. */
        int r;
        do
            r = flock(h->fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            SetErrorFromErrno(NULL);
            return WAIT_FAILED;
        }
        return WAIT_OBJECT_0;
    }
    if (h->kind == kThread) {
        /* After the first successful join the flag short-circuits this test, so later waits return
           at once instead of joining a thread that no longer exists. */
        if (!h->joined && pthread_join(h->thread, NULL) != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        h->joined = 1;
        return WAIT_OBJECT_0;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

/* Adapts the Win32 form of a thread function to the pthread form. The function's return value is
   dropped, so a waiter learns that the thread ended, not with what result. */
static void *ThreadStart(void *arg) {
    Handle *h = (Handle *)arg;
    h->start(h->arg);
    return NULL;
}

/* The thread starts at once, as flags is ignored along with security and stack size. The record
   serves as both the thread's argument and the returned handle; 0 means failure. The caller
   receives 0 as the id. */
uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg,
                         unsigned flags, unsigned *id) {
    (void)security;
    (void)stackSize;
    (void)flags;
    Handle *h = NewHandle(kThread);
    if (!h)
        return 0;
    h->start = start;
    h->arg = arg;
    if (pthread_create(&h->thread, NULL, ThreadStart, h) != 0) {
        free(h);
        return 0;
    }
    if (id)
        *id = 0;
    return (uintptr_t)h;
}

/* Search handles are refused because their DIR needs closedir, which FindClose does. Closing a
   lock's descriptor also gives up the lock if it was still held. The record is freed, so the
   handle must not be used again. */
BOOL CloseHandle(HANDLE handle) {
    Handle *h = (Handle *)handle;
    if (!h || handle == INVALID_HANDLE_VALUE || h->kind == kSearch) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (h->kind == kThread && !h->joined)
        pthread_detach(h->thread);
    if (h->fd >= 0)
        close(h->fd);
    free(h);
    return TRUE;
}

/* A symbolic link is reported as Windows reports one: a reparse point,
   and a folder too when it leads to one. */
static DWORD AttributesAt(int dir, const char *path) {
    struct stat st;
    if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return INVALID_FILE_ATTRIBUTES;
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return FILE_ATTRIBUTE_REPARSE_POINT |
           (fstatat(dir, path, &st, 0) == 0 && S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

DWORD GetFileAttributesA(const char *path) {
    const DWORD attributes = AttributesAt(AT_FDCWD, path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        SetErrorFromErrno(path);
    return attributes;
}

BOOL CreateDirectoryA(const char *path, void *security) {
    (void)security;
    if (mkdir(path, 0777) != 0) {
        /* For folders Windows reports 183 for an existing name, whereas the general translation of
           EEXIST is 80, the value for files. */
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : TavrekErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

/* The folder must be empty; one with entries fails with ERROR_DIR_NOT_EMPTY. A symbolic link to a
   folder isn't a folder to rmdir and fails as well. */
BOOL RemoveDirectoryA(const char *path) {
    if (rmdir(path) != 0) {
        SetErrorFromErrno(path);
        return FALSE;
    }
    return TRUE;
}

/* unlink removes a symbolic link itself and leaves its target alone. A folder is refused, which
   Linux reports as EISDIR and the caller sees as ERROR_ACCESS_DENIED. */
BOOL DeleteFileA(const char *path) {
    if (unlink(path) != 0) {
        SetErrorFromErrno(path);
        return FALSE;
    }
    return TRUE;
}

DWORD GetTempPathA(DWORD size, char *buffer) {
    const char *tmp = getenv("TMPDIR");
    char path[MAX_PATH];
    int n = snprintf(path, sizeof path, "%s", tmp && *tmp ? tmp : "/tmp");
    /* Leaves room for both the separator and the NUL. The longest accepted folder has 258
       characters: with '/' it has 259, and the NUL fills the 260th byte. */
    if (n <= 0 || (size_t)n + 1 >= sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    /* Windows ends the folder with a separator. */
    if (path[n - 1] != '/')
        memcpy(path + n++, "/", 2);
    return CopyTextOut(path, buffer, size);
}

DWORD GetCurrentProcessId(void) {
    return (DWORD)getpid();
}

DWORD GetCurrentDirectoryA(DWORD size, char *buffer) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        SetErrorFromErrno(NULL);
        return 0;
    }
    return CopyTextOut(cwd, buffer, size);
}

/* The next entry of the search other than "." and "..", 0 at the end. */
static int NextEntry(Handle *h, WIN32_FIND_DATAA *data) {
    struct dirent *entry;
    while ((entry = readdir(h->dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        snprintf(data->cFileName, sizeof data->cFileName, "%s", entry->d_name);
        const DWORD attributes = AttributesAt(dirfd(h->dir), entry->d_name);
        data->dwFileAttributes =
            attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
        return 1;
    }
    return 0;
}

HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data) {
    size_t length = strlen(pattern);
    if (length < 2 || strcmp(pattern + length - 2, "/*") != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    /* An empty folder names no folder, as on Windows: never "/". */
    if (length == 2) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char *folder = strndup(pattern, length - 2);
    Handle *h = folder ? NewHandle(kSearch) : NULL;
    if (!h) {
        free(folder);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    h->dir = opendir(folder);
    if (!h->dir) {
        SetErrorFromErrno(folder);
        free(folder);
        free(h);
        return INVALID_HANDLE_VALUE;
    }
    free(folder);
    /* A folder holding nothing but "." and ".." has no first entry, so the search is undone and
       reported as ERROR_FILE_NOT_FOUND; the caller then has no handle to close. */
    if (!NextEntry(h, data)) {
        closedir(h->dir);
        free(h);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

/* FALSE also marks the normal end of the search, with 18 as the last-error value; the handle stays
   open until FindClose. */
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA *data) {
    Handle *h = AsHandle(search, kSearch);
    if (!h)
        return FALSE;
    if (!NextEntry(h, data)) {
        SetLastError(18); /* ERROR_NO_MORE_FILES */
        return FALSE;
    }
    return TRUE;
}

/* Releases both the folder stream and the record, so the handle is invalid afterwards. */
BOOL FindClose(HANDLE search) {
    Handle *h = AsHandle(search, kSearch);
    if (!h)
        return FALSE;
    closedir(h->dir);
    free(h);
    return TRUE;
}

HMODULE LoadLibraryA(const char *path) {
    void *module = dlopen(path, RTLD_NOW);
    if (!module) {
        struct stat st;
        /* dlopen sets no error number of its own here, so the file's presence decides: no file at
           this path gives 126, and a file that can't be loaded gives 193. */
        SetLastError(stat(path, &st) != 0 ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    }
    return module;
}

HMODULE GetModuleHandleA(const char *name) {
    /* RTLD_NOLOAD finds a module without loading it but still adds a reference when it succeeds,
       hence the dlclose below. */
    void *module = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    /* No reference of our own: the module stays as long as it was loaded. */
    dlclose(module);
    return module;
}

/* A null module fails like an unknown name instead of reaching dlsym. */
FARPROC GetProcAddress(HMODULE module, const char *name) {
    void *symbol = module ? dlsym(module, name) : NULL;
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return NULL;
    }
    FARPROC proc;
    /* ISO C defines no conversion from an object pointer to a function pointer, so the bits are
       copied; on POSIX the two have the same representation. */
    memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL FreeLibrary(HMODULE module) {
    return module && dlclose(module) == 0;
}

DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size) {
    if (module || size == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    /* readlink writes no NUL, so one byte is held back for the terminator added below. The size of
       0 was refused above because size - 1 would wrap around. */
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        SetErrorFromErrno(NULL);
        return 0;
    }
    buffer[n] = '\0';
    return (DWORD)n;
}

/* There are no system error boxes to suppress, so the mode is ignored and the previous mode is
   reported as 0. */
UINT SetErrorMode(UINT mode) {
    (void)mode;
    return 0;
}
