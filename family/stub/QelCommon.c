/* Stand-in of QelCommon.dll: memory blocks, result texts, replica folders,
   the log, and the journal the other stand-ins share. */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QelCommon.h"
#include "QelStub.h"
#include "StubSupport.h"

/* Blocks QelAlloc has handed out that QelFreeAndClear has not yet taken back. It changes only
   through Interlocked calls, so threads allocating at once lose no count, and only for a non-null
   block, so a failed allocation or a null release leaves it as it was. */
static volatile LONG gBlocksOutstanding;

/* Warns once when no replica setting is given: QelGetReplicaFolder then
   has no folder to report. */
static void CheckConfigured(void) {
    if (!StubReplicaConfigured())
        StubWarnUnconfigured("QelCommon", "not configured (QELSTUB_REPLICA_ROOT is not set), so "
                                          "there is no replica folder; see the stand-ins' README");
}

void *QelAlloc(int cbSize) {
    /* Taken before any other call, since the environment lookups, malloc and the journal can all
       change the thread's last-error. */
    const DWORD savedError = GetLastError();
    CheckConfigured();
    void *block = NULL;
    /* The size is signed: without the test a request of -1 would be cast to the largest size_t.
       Zero, negative sizes and the forced failure all give the caller null. */
    if (cbSize > 0 && !StubEnvIs("QELSTUB_ALLOC_FAIL", "1")) {
        block = malloc((size_t)cbSize);
        if (block)
            InterlockedIncrement(&gBlocksOutstanding);
    }
    StubJournal("QelAlloc cbSize=%d result=%s", cbSize, StubPtr(block));
    StubEndCall(savedError);
    return block;
}

void QelFreeAndClear(void **ppBlock, uint32_t dwFlags) {
    const DWORD savedError = GetLastError();
    CheckConfigured();
    void *block = ppBlock ? *ppBlock : NULL;
    /* Journaled before the free, while the block's pointer value may still be used. */
    StubJournal("QelFreeAndClear ppBlock=%s block=%s dwFlags=%u", StubPtr(ppBlock), StubPtr(block),
                dwFlags);
    if (block) {
        free(block);
        InterlockedDecrement(&gBlocksOutstanding);
    }
    /* Clearing the caller's variable makes a second call on it harmless: it finds null and leaves
       both heap and count alone. */
    if (ppBlock)
        *ppBlock = NULL;
    StubEndCall(savedError);
}

/* Each result is a string literal, so the caller neither frees nor changes it. Unknown codes get a
   text as well, so the result is never null. */
const char *QelGetErrorString(uint32_t dwQelResult) {
    const DWORD savedError = GetLastError();
    CheckConfigured();
    const char *text;
    switch (dwQelResult) {
    case QELSTUB_RESULT_OK:
        text = "The request succeeded.";
        break;
    case QELSTUB_RESULT_BAD_REQUEST:
        text = "The service does not understand the request.";
        break;
    case QELSTUB_RESULT_REPLY_TOO_LARGE:
        text = "The reply does not fit the reply buffer.";
        break;
    case QELSTUB_RESULT_UNREACHABLE:
        text = "The service cannot be reached.";
        break;
    case QELSTUB_RESULT_NO_ACTIVE_LIST:
        text = "The service cannot read its list of active computers.";
        break;
    case QELSTUB_RESULT_NO_MEMORY:
        text = "The service has no memory left for the request.";
        break;
    case QELSTUB_RESULT_NOT_CONFIGURED:
        text = "The QelClient test stand-in is not configured (QELSTUB_ACTIVE_FILE is not set); "
               "it is not the service's library.";
        break;
    default:
        text = "Unknown result code.";
        break;
    }
    StubJournal("QelGetErrorString code=%u", dwQelResult);
    StubEndCall(savedError);
    return text;
}

/* The separator the folder text gets. */
static const char kSeparator = '\\';

/* The folder text for resName into folder; 0 when there is none or it
   does not fit. */
static int ReplicaFolder(char *folder, const char *resName) {
    /* This setting wins over the root: its text is copied as it stands, with no separator added,
       resName ignored and no check on disk. If it is too long the call fails; the root is not
       tried instead. */
    char *verbatim = StubGetEnv("QELSTUB_REPLICA_FOLDER");
    if (verbatim) {
        size_t length = strlen(verbatim);
        /* Strictly less, because the terminating NUL needs a byte of QEL_PATH_SIZE too. The
           caller's buffer must be that large. */
        int fits = length < QEL_PATH_SIZE;
        if (fits)
            memcpy(folder, verbatim, length + 1);
        free(verbatim);
        return fits;
    }
    char *root = StubGetEnv("QELSTUB_REPLICA_ROOT");
    if (!root)
        return 0;
    /* A mistyped root would otherwise give no replicated list silently. */
    const DWORD attributes = GetFileAttributesA(root);
    /* INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it needs its own
       test. This only warns; the folder text is still built below. */
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        StubWarnMissing("QelCommon", "QELSTUB_REPLICA_ROOT", root,
                        attributes == INVALID_FILE_ATTRIBUTES
                            ? "which does not exist, so there is no replicated list; see the "
                              "stand-ins' README"
                            : "which is not a folder, so there is no replicated list; see the "
                              "stand-ins' README");
    int ok = 0;
    if (resName) {
        size_t rootLength = strlen(root);
        size_t nameLength = strlen(resName);
        int separated = root[rootLength - 1] == '\\' || root[rootLength - 1] == '/';
        /* Counts the closing separator but not the NUL. Root "C:\R" with name "A" gives 4 + 1 + 1
           + 1 = 7, for "C:\R\A\"; root "C:\R\" gives 5 + 0 + 1 + 1, the same text. */
        size_t length = rootLength + (separated ? 0 : 1) + nameLength + 1;
        if (length < QEL_PATH_SIZE) {
            char *p = folder;
            memcpy(p, root, rootLength);
            p += rootLength;
            if (!separated)
                *p++ = kSeparator;
            memcpy(p, resName, nameLength);
            p += nameLength;
            *p++ = kSeparator;
            *p = '\0';
            ok = 1;
        }
    }
    free(root);
    return ok;
}

int QelGetReplicaFolder(char *pszFolder, uint32_t dwFlags, const char *pszResName) {
    const DWORD savedError = GetLastError();
    STUB_CRASH_IF_NAMED("QelGetReplicaFolder");
    CheckConfigured();
    int result = pszFolder ? ReplicaFolder(pszFolder, pszResName) : 0;
    StubJournal("QelGetReplicaFolder folder=%s dwFlags=%u resName=%s result=%d", StubPtr(pszFolder),
                dwFlags, StubText(pszResName), result);
    SetLastError(savedError);
    return result;
}

/* The system's text for an error, without its line end and final period;
   LocalFree it. Null if the system has none. */
static char *SystemText(DWORD error) {
    char *text = NULL;
    /* With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the address of
       `text` in the cast. IGNORE_INSERTS is needed because no arguments are passed for
       placeholders such as %1. */
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, error, 0, (char *)&text, 0, NULL);
    if (n == 0 || !text)
        return NULL;
    /* "Access is denied.\r\n" has n = 19; this loop brings it to 17, the period test to 16. The
       second loop removes blanks that stood before the period. */
    while (n > 0 && strchr(" \t\r\n", text[n - 1]))
        --n;
    if (n > 0 && text[n - 1] == '.')
        --n;
    while (n > 0 && strchr(" \t\r\n", text[n - 1]))
        --n;
    text[n] = '\0';
    return text;
}

static int WriteLogEntry(const char *path, const char *file, int line, uint32_t err,
                         const char *format, va_list args) {
    size_t messageLength;
    /* The caller's message is formatted on its own and then passed as a %s argument, so percent
       signs in its result are not read as conversions again. */
    char *message = StubVFormat(&messageLength, 0, format ? format : "", args);
    if (!message)
        return 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char *systemText = SystemText(err);
    size_t lineLength;
    /* After the time, an entry reads like "a.c(12) error 5 (Access is denied): message". */
    char *entry = StubFormat(
        &lineLength, 0, "%04u-%02u-%02u %02u:%02u:%02u.%03u %s(%d) error %u (%s): %s", now.wYear,
        now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
        StubText(file), line, err, systemText ? systemText : "no system text", message);
    int ok = entry && StubAppendLine(path, entry, lineLength);
    free(entry);
    /* FormatMessageA allocated this text, so it goes back through LocalFree, not free. */
    if (systemText)
        LocalFree(systemText);
    free(message);
    return ok;
}

/* The journal line is written on every call, the log entry only when QELSTUB_LOG names a file;
   without it the result is 0 and the variable arguments are not read. dwLastError is just the
   value to log, apart from the thread's own last-error, which is restored. */
int QelLog(const char *pszSourceFile, int nLine, uint32_t dwLastError, const char *pszFormat, ...) {
    const DWORD savedError = GetLastError();
    CheckConfigured();
    StubJournal("QelLog file=%s line=%d error=%u", StubText(pszSourceFile), nLine, dwLastError);
    int ok = 0;
    char *path = StubGetEnv("QELSTUB_LOG");
    if (path) {
        va_list args;
        va_start(args, pszFormat);
        ok = WriteLogEntry(path, pszSourceFile, nLine, dwLastError, pszFormat, args);
        va_end(args);
        free(path);
    }
    SetLastError(savedError);
    return ok;
}

int QelStubBlocksOutstanding(void) {
    const DWORD savedError = GetLastError();
    /* Exchanging 0 for 0 never alters the counter; it serves as an atomic read. */
    int n = (int)InterlockedCompareExchange(&gBlocksOutstanding, 0, 0);
    SetLastError(savedError);
    return n;
}

void QelStubJournal(const char *pszFormat, ...) {
    const DWORD savedError = GetLastError();
    va_list args;
    va_start(args, pszFormat);
    /* Variable arguments cannot be handed on directly to another variadic function, so they travel
       as a va_list. */
    StubJournalV(pszFormat, args);
    va_end(args);
    SetLastError(savedError);
}
