/* QelCommon.dll: memory, error texts, replica folders, logging. */
#ifndef QELCOMMON_H
#define QELCOMMON_H

#include <stdint.h>

#include "QelRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the folder buffer of QelGetReplicaFolder (MAX_PATH). */
#define QEL_PATH_SIZE 260

/* A block of cbSize bytes, or null when no memory is available. */
void *__cdecl QelAlloc(int cbSize);
/* Releases *ppBlock (null allowed) and sets it to null. */
void __cdecl QelFreeAndClear(void **ppBlock, uint32_t dwFlags);
/* A text for a result code found in ControlRequest.dwQelResult. */
const char *__cdecl QelGetErrorString(uint32_t dwQelResult);
/* Writes the replica folder of pszResName, ending with a path separator,
   into pszFolder (QEL_PATH_SIZE bytes); 0 when there is none. */
int __cdecl QelGetReplicaFolder(char *pszFolder, uint32_t dwFlags, const char *pszResName);
/* The compiler checks every call's arguments against its format by the
   rules of msvcrt's printf, with which the family formats the entry; a
   mismatch fails the build. GCC names those rules ms_printf; clang has
   no such name, and its printf on a Windows target is msvcrt's (%I64d). */
#ifdef __clang__
#define QEL_LOG_FORMAT(string, first) __attribute__((format(printf, string, first)))
#else
#define QEL_LOG_FORMAT(string, first) __attribute__((format(ms_printf, string, first)))
#endif
/* Writes one log entry; leaves the thread's last-error value unchanged. */
int __cdecl QelLog(const char *pszSourceFile, int nLine, uint32_t dwLastError,
                   const char *pszFormat, ...) QEL_LOG_FORMAT(4, 5);
#ifdef __cplusplus
}
#endif

#endif
