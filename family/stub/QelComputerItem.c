/* Stand-in of QelComputerItem.dll: reads "detail<TAB>name" lines from the
   caller's stream into a computer list. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ListText.h"
#include "QelComputerItem.h"
#include "QelStub.h"
#include "StubSupport.h"

static volatile LONG gListsOutstanding;

/* The replicated list is read only for a configured replica; the parse
   itself works either way, but says once what this library is. */
static void CheckConfigured(void) {
    if (!StubReplicaConfigured())
        StubWarnUnconfigured("QelComputerItem",
                             "not configured (QELSTUB_REPLICA_ROOT is not set); it reads computer "
                             "lists for tests only; see the stand-ins' README");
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

    ComputerList *list = StubReadList(stream, partial);
    if (!list)
        return NULL;
    InterlockedIncrement(&gListsOutstanding);
    *pFull = !partial;
    return list;
}

int QelCreateComputerList(FILE *pStream, ComputerList **ppList) {
    const DWORD savedError = GetLastError();
    STUB_CRASH_IF_NAMED("QelCreateComputerList");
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
        StubFreeList(list);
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
