/* Stand-in of QelClient.dll: a simulated service whose one request type,
   ACTIVECOMPUTERLIST, replies with the computers of a list file. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QelClient.h"
#include "QelStub.h"
#include "StubSupport.h"

static const char kActiveResType[] = "ACTIVECOMPUTERLIST";

/* 1 when the environment gives the simulated service its state; warns
   once otherwise. */
static int Configured(void) {
    if (StubLiveConfigured())
        return 1;
    StubWarnUnconfigured("QelClient", "not configured (QELSTUB_ACTIVE_FILE is not set), so every "
                                      "control request fails; see the stand-ins' README");
    return 0;
}

int QelStartup(void) {
    const DWORD savedError = GetLastError();
    Configured();
    StubJournal("QelStartup");
    SetLastError(savedError);
    return 1;
}

void QelCleanup(void) {
    const DWORD savedError = GetLastError();
    Configured();
    StubJournal("QelCleanup");
    StubEndCall(savedError);
}

/* How a request ended: the record's two result words and last-error. */
typedef struct Outcome {
    uint32_t qelResult;
    uint32_t remoteResult;
    DWORD error;
} Outcome;

static int Fail(Outcome *pOutcome, uint32_t qelResult, uint32_t remoteResult, DWORD error) {
    pOutcome->qelResult = qelResult;
    pOutcome->remoteResult = remoteResult;
    pOutcome->error = error;
    return 0;
}

static int ValidRequest(const ControlRequest *r) {
    return r && r->cbSize == sizeof(ControlRequest) && r->ResType &&
           strcmp(r->ResType, kActiveResType) == 0 && r->pBuffer &&
           r->cbBuffer >= sizeof(ComputerList);
}

/* QELSTUB_UNREACHABLE: unset, empty or "0" reaches the service; "Q,R,E"
   gives those codes; any other value the defaults. 1 if unreachable. */
static int Unreachable(Outcome *pOutcome) {
    char *value = StubGetEnv("QELSTUB_UNREACHABLE");
    if (!value || strcmp(value, "0") == 0) {
        free(value);
        return 0;
    }
    uint32_t codes[3] = {QELSTUB_RESULT_UNREACHABLE, QELSTUB_REMOTE_UNREACHABLE,
                         QELSTUB_ERROR_UNREACHABLE};
    uint32_t parsed[3];
    const char *p = value;
    int i = 0;
    for (; i < 3; ++i) {
        const char *comma = strchr(p, ',');
        size_t length = comma ? (size_t)(comma - p) : strlen(p);
        if (!StubParseNumber(p, length, &parsed[i]) || (i < 2) != (comma != NULL))
            break;
        p += length + 1;
    }
    if (i == 3)
        memcpy(codes, parsed, sizeof codes);
    free(value);
    Fail(pOutcome, codes[0], codes[1], codes[2]);
    return 1;
}

/* A mistyped QELSTUB_ACTIVE_FILE would otherwise show only in the
   driver's log, when there is one. */
static void WarnActiveFileUnusable(const char *path, DWORD openError) {
    const char *consequence = ", so every control request fails; see the stand-ins' README";
    const DWORD attributes = GetFileAttributesA(path);
    char reason[160];
    if (attributes == INVALID_FILE_ATTRIBUTES)
        snprintf(reason, sizeof reason, "which does not exist%s", consequence);
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        snprintf(reason, sizeof reason, "which is a folder, not a file%s", consequence);
    else
        snprintf(reason, sizeof reason, "which cannot be opened (error %lu)%s",
                 (unsigned long)openError, consequence);
    StubWarnMissing("QelClient", "QELSTUB_ACTIVE_FILE", path, reason);
}

/* The whole file in a malloc'd buffer. 0 with *pOutcome set on failure. */
static int ReadWholeFile(const char *path, char **pText, size_t *pLength, Outcome *pOutcome) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        WarnActiveFileUnusable(path, error);
        return Fail(pOutcome, QELSTUB_RESULT_NO_ACTIVE_LIST, 0, error);
    }
    LARGE_INTEGER size;
    size_t capacity = 65536;
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart < 0x40000000)
        capacity = (size_t)size.QuadPart + 1;
    char *text = (char *)malloc(capacity);
    size_t length = 0;
    int ok = text != NULL;
    if (!ok)
        Fail(pOutcome, QELSTUB_RESULT_NO_MEMORY, 0, ERROR_NOT_ENOUGH_MEMORY);
    while (ok) {
        /* The file may grow while it is read: grow with it. */
        if (length == capacity) {
            char *grown = capacity < 0x40000000 ? (char *)realloc(text, capacity * 2) : NULL;
            if (!grown) {
                ok = Fail(pOutcome, QELSTUB_RESULT_NO_MEMORY, 0, ERROR_NOT_ENOUGH_MEMORY);
                break;
            }
            text = grown;
            capacity *= 2;
        }
        DWORD got = 0;
        if (!ReadFile(file, text + length, (DWORD)(capacity - length), &got, NULL)) {
            ok = Fail(pOutcome, QELSTUB_RESULT_NO_ACTIVE_LIST, 0, GetLastError());
            break;
        }
        if (got == 0)
            break;
        length += got;
    }
    CloseHandle(file);
    if (!ok) {
        free(text);
        return 0;
    }
    *pText = text;
    *pLength = length;
    return 1;
}

/* QELSTUB_REPLY_COUNT: the count the reply reports; at most the entries
   there are, and zero or less replies with no entries. */
static int ReplyCountLimit(int32_t *pLimit) {
    char *value = StubGetEnv("QELSTUB_REPLY_COUNT");
    uint32_t n;
    int set = value && StubParseNumber(value, strlen(value), &n);
    free(value);
    if (set)
        *pLimit = (int32_t)n;
    return set;
}

/* Lays the reply out in the caller's buffer: header, table of pointers,
   records, then each record's name and detail texts. */
static int Reply(ControlRequest *r, char *text, size_t length, Outcome *pOutcome) {
    int32_t limit = INT32_MAX;
    int limited = ReplyCountLimit(&limit);
    const size_t maxEntries = limit > 0 ? (size_t)limit : 0;

    size_t count = 0;
    uint64_t textBytes = 0;
    char *cursor = text;
    StubEntry e;
    while (count < maxEntries && StubNextEntry(&cursor, text + length, &e)) {
        textBytes += e.nameLength + 1 + e.detailLength + 1;
        ++count;
    }
    const uint64_t tableOffset = sizeof(ComputerList);
    const uint64_t recordsOffset = tableOffset + count * sizeof(ComputerItem *);
    const uint64_t textOffset = recordsOffset + count * sizeof(ComputerItem);
    if (textOffset + textBytes > r->cbBuffer)
        return Fail(pOutcome, QELSTUB_RESULT_REPLY_TOO_LARGE, 0, ERROR_INSUFFICIENT_BUFFER);

    char *buffer = (char *)r->pBuffer;
    ComputerList *list = (ComputerList *)buffer;
    ComputerItem **table = (ComputerItem **)(buffer + tableOffset);
    ComputerItem *records = (ComputerItem *)(buffer + recordsOffset);
    char *out = buffer + textOffset;
    cursor = text;
    for (size_t i = 0; i < count; ++i) {
        StubNextEntry(&cursor, text + length, &e);
        table[i] = &records[i];
        records[i].name = out;
        memcpy(out, e.name, e.nameLength);
        out += e.nameLength;
        *out++ = '\0';
        records[i].detail = out;
        memcpy(out, e.detail, e.detailLength);
        out += e.detailLength;
        *out++ = '\0';
    }
    list->items = table;
    /* A damaged reply, for trying how a caller copes: a table where
       nothing is mapped. */
    if (StubEnvIs("QELSTUB_REPLY_ITEMS", "wild"))
        list->items = (ComputerItem **)(uintptr_t)16;
    list->count = limited && limit <= 0 ? limit : (int32_t)count;
    return 1;
}

static int Control(ControlRequest *r, Outcome *pOutcome) {
    /* No state of its own to pass for a working service: an empty reply
       would look like a service with no active computers. */
    if (!Configured())
        return Fail(pOutcome, QELSTUB_RESULT_NOT_CONFIGURED, 0, QELSTUB_ERROR_NOT_CONFIGURED);
    if (!ValidRequest(r))
        return Fail(pOutcome, QELSTUB_RESULT_BAD_REQUEST, 0, ERROR_INVALID_PARAMETER);
    if (Unreachable(pOutcome))
        return 0;
    char *path = StubGetEnv("QELSTUB_ACTIVE_FILE");
    char *text = NULL;
    size_t length = 0;
    char none = '\0'; /* no file: no lines */
    int ok = !path || ReadWholeFile(path, &text, &length, pOutcome);
    if (ok)
        ok = Reply(r, text ? text : &none, length, pOutcome);
    free(text);
    free(path);
    return ok;
}

int QelControl(ControlRequest *pRequest) {
    const DWORD savedError = GetLastError();
    STUB_CRASH_IF_NAMED("QelControl");

    /* The journal shows the request as the caller made it. */
    char words[16 * 12] = "none";
    char header[2 * 12] = "none";
    if (pRequest) {
        /* Field by field: in the family's 32-bit layout these are the
           record's fifteen words, and the 64-bit build prints the same. */
        const uint32_t w[15] = {pRequest->cbSize,
                                pRequest->dwArg1,
                                pRequest->dwArg2,
                                pRequest->dwArg3,
                                pRequest->dwArg4,
                                0,
                                pRequest->dwResArg,
                                pRequest->dwArg5,
                                pRequest->dwArg6,
                                pRequest->dwArg7,
                                0,
                                pRequest->cbBuffer,
                                pRequest->dwQelResult,
                                pRequest->dwReserved,
                                pRequest->dwRemoteResult};
        size_t used = 0;
        for (int i = 0; i < 15; ++i) {
            const char *sep = i ? "," : "";
            if (i == 5 || i == 10)
                used += (size_t)snprintf(
                    words + used, sizeof words - used, "%s%s", sep,
                    StubPtr(i == 5 ? (const void *)pRequest->ResType : pRequest->pBuffer));
            else
                used += (size_t)snprintf(words + used, sizeof words - used, "%s%u", sep, w[i]);
        }
        if (pRequest->pBuffer && pRequest->cbBuffer >= 2 * sizeof(uint32_t)) {
            uint32_t h[2];
            memcpy(h, pRequest->pBuffer, sizeof h);
            snprintf(header, sizeof header, "%u,%u", h[0], h[1]);
        }
    }
    const char *resType = pRequest ? pRequest->ResType : NULL;
    /* The record's address in full, for comparison with what the caller
       logs about it: two 32-bit halves, which every C runtime prints. */
    char at[2 + 16 + 1];
    const uint64_t address = (uint64_t)(uintptr_t)pRequest;
    if (sizeof pRequest > 4)
        snprintf(at, sizeof at, "0x%08X%08X", (unsigned)(address >> 32), (unsigned)address);
    else
        snprintf(at, sizeof at, "0x%08X", (unsigned)address);

    Outcome outcome = {QELSTUB_RESULT_OK, 0, savedError};
    int ok = Control(pRequest, &outcome);
    /* Result words only inside a record of the size this library knows. */
    if (pRequest && pRequest->cbSize >= sizeof(ControlRequest)) {
        pRequest->dwQelResult = ok ? QELSTUB_RESULT_OK : outcome.qelResult;
        pRequest->dwRemoteResult = ok ? 0 : outcome.remoteResult;
    }
    StubJournal("QelControl words=%s ResType=%s header=%s result=%d request=%s", words,
                StubText(resType), header, ok, at);
    SetLastError(ok ? savedError : outcome.error);
    return ok;
}
