/* Stand-in of QelComputerItem.dll: reads "detail<TAB>name" lines from the
   caller's stream into a computer list. */
#ifdef _WIN32
#include <windows.h>
#else
#include "TavrekPlatform.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QelComputerItem.h"
#include "QelStub.h"
#include "StubSupport.h"

/* A list as this library hands it out: the caller sees `list`; the texts
   are the stream's own text, split in place. */
typedef struct ParsedList {
    ComputerList list;
    char *text;
} ParsedList;

static volatile LONG gListsOutstanding;

/* The replicated list is read only for a configured replica; the parse
   itself works either way, but says once what this library is. */
static void CheckConfigured(void) {
    if (!StubReplicaConfigured())
        StubWarnUnconfigured("QelComputerItem",
                             "not configured (QELSTUB_REPLICA_ROOT is not set); it reads computer "
                             "lists for tests only; see the stand-ins' README");
}

/* The rest of the stream in a malloc'd buffer with one spare byte, so the
   last line can be NUL-terminated in place. Null on failure. */
static char *ReadStream(FILE *stream, size_t *pLength) {
    size_t capacity = 65536;
    size_t length = 0;
    char *text = (char *)malloc(capacity);
    if (!text)
        return NULL;
    for (;;) {
        /* Doubling keeps a stream of any size linear in its length. */
        if (capacity - length < 2) {
            char *grown = capacity <= SIZE_MAX / 2 ? (char *)realloc(text, capacity * 2) : NULL;
            if (!grown) {
                free(text);
                return NULL;
            }
            text = grown;
            capacity *= 2;
        }
        size_t got = fread(text + length, 1, capacity - length - 1, stream);
        if (got == 0)
            break;
        length += got;
    }
    if (ferror(stream)) {
        free(text);
        return NULL;
    }
    *pLength = length;
    return text;
}

/* A list of the text's entries, or of their first half; owns `text` on
   success. */
static ParsedList *BuildList(char *text, size_t length, int half) {
    char *end = text + length;
    char *cursor = text;
    StubEntry e;
    size_t count = 0;
    while (StubNextEntry(&cursor, end, &e))
        ++count;
    if (half)
        count /= 2;
    if (count > (SIZE_MAX - sizeof(ParsedList)) / (sizeof(ComputerItem *) + sizeof(ComputerItem)) ||
        count > INT32_MAX)
        return NULL;

    ParsedList *parsed = (ParsedList *)malloc(
        sizeof(ParsedList) + count * (sizeof(ComputerItem *) + sizeof(ComputerItem)));
    if (!parsed)
        return NULL;
    ComputerItem **table = (ComputerItem **)(parsed + 1);
    ComputerItem *records = (ComputerItem *)(table + count);
    cursor = text;
    for (size_t i = 0; i < count; ++i) {
        StubNextEntry(&cursor, end, &e);
        /* Only bytes behind the cursor change: the tab and the line end. */
        e.name[e.nameLength] = '\0';
        e.detail[e.detailLength] = '\0';
        records[i].name = e.name;
        records[i].detail = e.detail;
        table[i] = &records[i];
    }
    parsed->list.dwHeader1 = 0;
    parsed->list.dwHeader2 = 0;
    parsed->list.items = table;
    parsed->list.count = (int32_t)count;
    parsed->text = text;
    return parsed;
}

/* Parses the stream; *pFull is 1 when the list holds every entry. */
static ComputerList *Parse(FILE *stream, int *pFull) {
    char *failure = StubGetEnv("QELSTUB_PARSE_FAIL");
    int failNull = failure && strcmp(failure, "null") == 0;
    int partial = failure && strcmp(failure, "partial") == 0;
    free(failure);
    *pFull = 0;
    if (failNull)
        return NULL;

    size_t length;
    char *text = ReadStream(stream, &length);
    if (!text)
        return NULL;
    ParsedList *parsed = BuildList(text, length, partial);
    if (!parsed) {
        free(text);
        return NULL;
    }
    InterlockedIncrement(&gListsOutstanding);
    *pFull = !partial;
    return &parsed->list;
}

int QelCreateComputerList(FILE *pStream, ComputerList **ppList) {
    const DWORD savedError = GetLastError();
    CheckConfigured();
    int result = 0;
    int count = 0;
    if (pStream && ppList) {
        *ppList = Parse(pStream, &result);
        if (*ppList)
            count = (*ppList)->count;
    }
    StubJournal("QelCreateComputerList stream=%s ppList=%s result=%d count=%d", StubPtr(pStream),
                StubPtr(ppList), result, count);
    SetLastError(savedError);
    return result;
}

void QelDeleteComputerList(ComputerList **ppList) {
    const DWORD savedError = GetLastError();
    CheckConfigured();
    ComputerList *list = ppList ? *ppList : NULL;
    StubJournal("QelDeleteComputerList ppList=%s list=%s", StubPtr(ppList), StubPtr(list));
    if (list) {
        /* `list` is the first member of the record this library allocated. */
        ParsedList *parsed = (ParsedList *)list;
        free(parsed->text);
        free(parsed);
        InterlockedDecrement(&gListsOutstanding);
    }
    if (ppList)
        *ppList = NULL;
    StubEndCall(savedError);
}

int QelStubListsOutstanding(void) {
    const DWORD savedError = GetLastError();
    int n = (int)InterlockedCompareExchange(&gListsOutstanding, 0, 0);
    SetLastError(savedError);
    return n;
}
