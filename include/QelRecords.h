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
    uint32_t dwHeader1;   /* 1 in a reply buffer before the query */
    uint32_t dwHeader2;   /* 0 in a reply buffer before the query */
    ComputerItem **items; /* table of `count` entries */
    int32_t count;        /* zero or less: no entries */
} ComputerList;

/* One control request to the service. The words without a documented
   role belong to the client library. */
typedef struct ControlRequest {
    uint32_t cbSize; /* size of this record */
    uint32_t dwArg1;
    uint32_t dwArg2;
    uint32_t dwArg3;
    uint32_t dwArg4;
    const char *ResType; /* requested resource type */
    uint32_t dwResArg;
    uint32_t dwArg5;
    uint32_t dwArg6;
    uint32_t dwArg7;
    void *pBuffer;        /* reply buffer, a ComputerList at its start */
    uint32_t cbBuffer;    /* reply buffer size in bytes */
    uint32_t dwQelResult; /* service result code, set by the call */
    uint32_t dwReserved;
    uint32_t dwRemoteResult; /* remote side's result code, set by the call */
} ControlRequest;

#ifdef __cplusplus
#define QEL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The layouts the family's binaries use. With 32-bit pointers every field
   is four bytes wide and nothing is padded. With 64-bit pointers the same
   records are assumed in natural alignment (each pointer eight bytes on an
   eight-byte boundary, the records padded to a multiple of eight), as the
   platform's compilers lay them out, until the family's own 64-bit
   declarations are at hand. */
#define QEL_RECORD_LAYOUT(type, size, field, offset)                                               \
    QEL_STATIC_ASSERT(sizeof(type) == (size) && offsetof(type, field) == (offset), #type "." #field)

#if UINTPTR_MAX == 0xFFFFFFFFu
QEL_RECORD_LAYOUT(ComputerItem, 8, name, 0);
QEL_RECORD_LAYOUT(ComputerItem, 8, detail, 4);

QEL_RECORD_LAYOUT(ComputerList, 16, dwHeader1, 0);
QEL_RECORD_LAYOUT(ComputerList, 16, dwHeader2, 4);
QEL_RECORD_LAYOUT(ComputerList, 16, items, 8);
QEL_RECORD_LAYOUT(ComputerList, 16, count, 12);

QEL_RECORD_LAYOUT(ControlRequest, 60, cbSize, 0);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg1, 4);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg2, 8);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg3, 12);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg4, 16);
QEL_RECORD_LAYOUT(ControlRequest, 60, ResType, 20);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwResArg, 24);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg5, 28);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg6, 32);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwArg7, 36);
QEL_RECORD_LAYOUT(ControlRequest, 60, pBuffer, 40);
QEL_RECORD_LAYOUT(ControlRequest, 60, cbBuffer, 44);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwQelResult, 48);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwReserved, 52);
QEL_RECORD_LAYOUT(ControlRequest, 60, dwRemoteResult, 56);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QEL_RECORD_LAYOUT(ComputerItem, 16, name, 0);
QEL_RECORD_LAYOUT(ComputerItem, 16, detail, 8);

QEL_RECORD_LAYOUT(ComputerList, 24, dwHeader1, 0);
QEL_RECORD_LAYOUT(ComputerList, 24, dwHeader2, 4);
QEL_RECORD_LAYOUT(ComputerList, 24, items, 8);
QEL_RECORD_LAYOUT(ComputerList, 24, count, 16);

QEL_RECORD_LAYOUT(ControlRequest, 72, cbSize, 0);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg1, 4);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg2, 8);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg3, 12);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg4, 16);
QEL_RECORD_LAYOUT(ControlRequest, 72, ResType, 24);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwResArg, 32);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg5, 36);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg6, 40);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwArg7, 44);
QEL_RECORD_LAYOUT(ControlRequest, 72, pBuffer, 48);
QEL_RECORD_LAYOUT(ControlRequest, 72, cbBuffer, 56);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwQelResult, 60);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwReserved, 64);
QEL_RECORD_LAYOUT(ControlRequest, 72, dwRemoteResult, 68);
#else
#error "the family's records are pinned for 32- and 64-bit pointers only"
#endif

#ifdef __cplusplus
}
#endif

#endif
