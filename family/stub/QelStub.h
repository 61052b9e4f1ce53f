/* What the stand-ins of the service family add to the family's own
   declarations: their result codes and their stand-in-only exports.
   Their behaviour is configured by QELSTUB_* environment variables,
   see README.md next to this file. */
#ifndef QELSTUB_H
#define QELSTUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QELSTUB_BUILD)
#define QELSTUB_API __attribute__((dllexport))
#else
#define QELSTUB_API __attribute__((dllimport))
#endif

/* ControlRequest.dwQelResult values of the simulated service. */
#define QELSTUB_RESULT_OK 0x0000u
#define QELSTUB_RESULT_BAD_REQUEST 0x2001u     /* request record not understood */
#define QELSTUB_RESULT_REPLY_TOO_LARGE 0x2002u /* reply does not fit cbBuffer */
#define QELSTUB_RESULT_UNREACHABLE 0x2003u     /* service cannot be reached */
#define QELSTUB_RESULT_NO_ACTIVE_LIST 0x2004u  /* active list cannot be read */
#define QELSTUB_RESULT_NO_MEMORY 0x2005u       /* the stand-in ran out of memory */
#define QELSTUB_RESULT_NOT_CONFIGURED 0x2006u  /* the stand-in has no service state */

/* dwRemoteResult and last-error of QELSTUB_UNREACHABLE=1. */
#define QELSTUB_REMOTE_UNREACHABLE 0x800706BAu
#define QELSTUB_ERROR_UNREACHABLE 1722u /* RPC_S_SERVER_UNAVAILABLE */

/* Last-error of a request to an unconfigured stand-in. */
#define QELSTUB_ERROR_NOT_CONFIGURED 1062u /* ERROR_SERVICE_NOT_ACTIVE */

/* QelCommon.dll: blocks of QelAlloc not yet released. */
QELSTUB_API int QelStubBlocksOutstanding(void);
/* QelCommon.dll: appends one formatted line to the QELSTUB_JOURNAL file. */
QELSTUB_API void QelStubJournal(const char *pszFormat, ...);
/* QelComputerItem.dll: lists of QelCreateComputerList not yet released. */
QELSTUB_API int QelStubListsOutstanding(void);

#ifdef __cplusplus
}
#endif

#endif
