/* Records that cross the service family's library boundary. */
#ifndef QELRECORDS_H
#define QELRECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One computer. The family may keep more fields after these two. */
typedef struct ComputerItem {
    char *name;   /* the computer's name */
    char *detail; /* text written in front of the name */
} ComputerItem;

/* A computer list: a service reply or a parsed list file. */
typedef struct ComputerList {
    uint32_t dwHeader1;    /* 1 in a reply buffer before the query */
    uint32_t dwHeader2;    /* 0 in a reply buffer before the query */
    ComputerItem **items;  /* table of `count` entries */
    int32_t count;         /* zero or less: no entries */
} ComputerList;

/* One control request to the service. The words without a documented
   role belong to the client library. */
typedef struct ControlRequest {
    uint32_t cbSize;         /* size of this record */
    uint32_t dwArg1;
    uint32_t dwArg2;
    uint32_t dwArg3;
    uint32_t dwArg4;
    const char *ResType;     /* requested resource type */
    uint32_t dwResArg;
    uint32_t dwArg5;
    uint32_t dwArg6;
    uint32_t dwArg7;
    void *pBuffer;           /* reply buffer, a ComputerList at its start */
    uint32_t cbBuffer;       /* reply buffer size in bytes */
    uint32_t dwQelResult;    /* service result code, set by the call */
    uint32_t dwReserved;
    uint32_t dwRemoteResult; /* remote side's result code, set by the call */
} ControlRequest;

#ifdef __cplusplus
#define QEL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The layouts the family's binaries use: 32-bit pointers. */
#if UINTPTR_MAX == 0xFFFFFFFFu
QEL_STATIC_ASSERT(sizeof(ComputerItem) == 8, "ComputerItem size");
QEL_STATIC_ASSERT(offsetof(ComputerItem, name) == 0, "ComputerItem.name");
QEL_STATIC_ASSERT(offsetof(ComputerItem, detail) == 4, "ComputerItem.detail");

QEL_STATIC_ASSERT(sizeof(ComputerList) == 16, "ComputerList size");
QEL_STATIC_ASSERT(offsetof(ComputerList, dwHeader1) == 0, "ComputerList.dwHeader1");
QEL_STATIC_ASSERT(offsetof(ComputerList, dwHeader2) == 4, "ComputerList.dwHeader2");
QEL_STATIC_ASSERT(offsetof(ComputerList, items) == 8, "ComputerList.items");
QEL_STATIC_ASSERT(offsetof(ComputerList, count) == 12, "ComputerList.count");

QEL_STATIC_ASSERT(sizeof(ControlRequest) == 60, "ControlRequest size");
QEL_STATIC_ASSERT(offsetof(ControlRequest, cbSize) == 0, "cbSize");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg1) == 4, "dwArg1");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg2) == 8, "dwArg2");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg3) == 12, "dwArg3");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg4) == 16, "dwArg4");
QEL_STATIC_ASSERT(offsetof(ControlRequest, ResType) == 20, "ResType");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwResArg) == 24, "dwResArg");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg5) == 28, "dwArg5");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg6) == 32, "dwArg6");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwArg7) == 36, "dwArg7");
QEL_STATIC_ASSERT(offsetof(ControlRequest, pBuffer) == 40, "pBuffer");
QEL_STATIC_ASSERT(offsetof(ControlRequest, cbBuffer) == 44, "cbBuffer");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwQelResult) == 48, "dwQelResult");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwReserved) == 52, "dwReserved");
QEL_STATIC_ASSERT(offsetof(ControlRequest, dwRemoteResult) == 56, "dwRemoteResult");
#endif

#ifdef __cplusplus
}
#endif

#endif
