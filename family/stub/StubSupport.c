#include "StubSupport.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* WriteFile translates no line ends, so the CR is written out here. */
static const char kLineEnd[] = "\r\n";

/* Static storage makes it null. The pointer itself is volatile, so the compiler must load it and
   cannot reason the crashing write away. */
int *volatile gStubNowhere;
static const char kModuleSuffix[] = ".dll";

char *StubGetEnv(const char *name) {
    DWORD size = 256;
    char *value = NULL;
    /* The value may change between the two calls: ask until it fits. */
    for (;;) {
        char *grown = (char *)realloc(value, size);
        if (!grown) {
            free(value);
            return NULL;
        }
        value = grown;
        DWORD n = GetEnvironmentVariableA(name, value, size);
        /* 0 stands for an unset variable and for an empty one alike; callers get null for both. */
        if (n == 0) {
            free(value);
            return NULL;
        }
        /* On success n leaves out the NUL, so it is below size; otherwise n is the size needed,
           NUL included. A value of 300 characters gives 301 at first, then 300 in a block of 301. */
        if (n < size)
            return value;
        size = n;
    }
}

int StubEnvIs(const char *name, const char *expected) {
    char *value = StubGetEnv(name);
    int same = value && strcmp(value, expected) == 0;
    free(value);
    return same;
}

static int EnvIsSet(const char *name) {
    char *value = StubGetEnv(name);
    free(value);
    return value != NULL;
}

int StubLiveConfigured(void) {
    if (EnvIsSet("QELSTUB_ACTIVE_FILE"))
        return 1;
    char *unreachable = StubGetEnv("QELSTUB_UNREACHABLE");
    int set = unreachable && strcmp(unreachable, "0") != 0;
    free(unreachable);
    return set;
}

int StubReplicaConfigured(void) {
    return EnvIsSet("QELSTUB_REPLICA_FOLDER") || EnvIsSet("QELSTUB_REPLICA_ROOT") ||
           EnvIsSet("QELSTUB_NO_REPLICA");
}

/* One flag per DLL and warning: each stand-in links its own copy of this
   file. */
static volatile LONG gWarnedUnconfigured;
static volatile LONG gWarnedMissing;

/* One line to standard error, the first time for this flag. */
static void WarnOnce(volatile LONG *flag, const char *module, const char *text) {
    /* The exchange lets one thread through even when several arrive together; the flag is never
       reset. */
    if (InterlockedCompareExchange(flag, 1, 0) != 0)
        return;
    size_t length;
    char *line = StubFormat(&length, 0, "%s%s (test stand-in, not the service's library): %s%s",
                            module, kModuleSuffix, text, kLineEnd);
    if (!line)
        return;
    /* Straight to the handle: the host's C runtime may not be ours. */
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (err && err != INVALID_HANDLE_VALUE)
        WriteFile(err, line, (DWORD)length, &written, NULL);
    free(line);
}

void StubWarnUnconfigured(const char *module, const char *text) {
    WarnOnce(&gWarnedUnconfigured, module, text);
}

void StubWarnMissing(const char *module, const char *variable, const char *path, const char *text) {
    /* Only saves building the text again; WarnOnce still decides which thread writes. */
    if (gWarnedMissing)
        return;
    size_t length;
    char *line = StubFormat(&length, 0, "%s names '%s', %s", variable, path, text);
    if (line)
        WarnOnce(&gWarnedMissing, module, line);
    free(line);
}

char *StubVFormat(size_t *pLength, size_t extra, const char *format, va_list args) {
    va_list measure;
    /* Measuring uses up a va_list, and args is needed again for the real formatting. */
    va_copy(measure, args);
    /* The C runtime's own formatting, as the family's callers expect. */
    int n = _vscprintf(format, measure);
    va_end(measure);
    if (n < 0)
        return NULL;
    /* For "ab" with extra 2 this is 5 bytes: two characters, the NUL and two spare bytes, which
       stay uninitialised. */
    size_t size = (size_t)n + 1 + extra;
    char *text = (char *)malloc(size);
    if (!text)
        return NULL;
    if (_vsnprintf(text, (size_t)n + 1, format, args) != n) {
        free(text);
        return NULL;
    }
    text[n] = '\0';
    *pLength = (size_t)n;
    return text;
}

char *StubFormat(size_t *pLength, size_t extra, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = StubVFormat(pLength, extra, format, args);
    va_end(args);
    return text;
}

int StubAppendLine(const char *path, const char *text, size_t length) {
    /* Text and line end share one buffer so that a single WriteFile carries both. The text needs
       no NUL, since length alone bounds the copy. */
    char *line = (char *)malloc(length + 2);
    if (!line)
        return 0;
    memcpy(line, text, length);
    line[length] = '\r';
    line[length + 1] = '\n';
    /* Appends of several handles can overlap under Wine: one writer at a
       time, across the three DLLs and across processes. */
    HANDLE lock = CreateMutexA(NULL, FALSE, "QelStubAppendLine");
    /* The wait also ends when the last holder died without releasing the mutex, so a crashed
       process does not block the others. */
    if (lock)
        WaitForSingleObject(lock, INFINITE);
    /* Append-only access: every write lands at the file's current end. */
    HANDLE file =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    int ok = 0;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ok = WriteFile(file, line, (DWORD)(length + 2), &written, NULL) && written == length + 2;
        CloseHandle(file);
    }
    if (lock) {
        ReleaseMutex(lock);
        CloseHandle(lock);
    }
    free(line);
    return ok;
}

void StubJournalV(const char *format, va_list args) {
    char *path = StubGetEnv("QELSTUB_JOURNAL");
    /* Without a journal file nothing is formatted. A line that cannot be built or written is
       dropped, and the caller is not told. */
    if (!path)
        return;
    size_t length;
    char *line = StubVFormat(&length, 0, format, args);
    if (line) {
        StubAppendLine(path, line, length);
        free(line);
    }
    free(path);
}

void StubJournal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    StubJournalV(format, args);
    va_end(args);
}

const char *StubPtr(const void *p) {
    return p ? "ptr" : "null";
}

const char *StubText(const char *s) {
    return s ? s : "null";
}

void StubEndCall(uint32_t saved) {
    char *value = StubGetEnv("QELSTUB_CHANGE_LAST_ERROR");
    uint32_t changed;
    const int change = value && StubParseNumber(value, strlen(value), &changed);
    /* Reading and freeing come before SetLastError, as either may change the value it sets. */
    free(value);
    SetLastError(change ? changed : saved);
}

int StubParseNumber(const char *text, size_t length, uint32_t *pValue) {
    size_t i = 0;
    int negative = 0;
    if (i < length && text[i] == '-') {
        negative = 1;
        ++i;
    }
    unsigned base = 10;
    /* The prefix counts only with both characters present, so "0" stays decimal. "0x" alone passes
       here but leaves no digits and is refused below, as are "-" and an empty text. */
    if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == length)
        return 0;
    uint32_t value = 0;
    for (; i < length; ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = (unsigned)(c - 'A' + 10);
        else
            return 0;
        /* Unsigned arithmetic wraps: "4294967296" gives 0, and "-1" ends as 0xFFFFFFFF. On failure
           *pValue is left untouched. */
        value = value * base + digit;
    }
    *pValue = negative ? 0u - value : value;
    return 1;
}
