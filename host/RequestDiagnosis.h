/* After a failed get-original request: its arguments as qelhost received
   them, and what qelhost sees wrong with them. */
#ifndef QELHOST_REQUESTDIAGNOSIS_H
#define QELHOST_REQUESTDIAGNOSIS_H

#include <stddef.h>

#include "HostSupport.h"

/* The names in a folder, sorted. */
typedef struct NameList {
    char **names;
    size_t count;
} NameList;

/* Empty when the folder cannot be read. */
void ListFolder(const char *folder, NameList *list);
void FreeNames(NameList *list);

/* The arguments, each on a line of its own, and how a double quote in one
   of them came about. `toStdout`: RESPONSE is "-". */
void EchoRequest(const char *response, int toStdout, const char *tempFolder, const char *mode);

/* After ERROR_INVALID_PARAMETER: what the driver takes, by its own usage
   text `usage` (null when it gives none: then nothing is said). */
void ExplainInvalidParameter(const char *usage);

/* When the file RESPONSE (not standard output) cannot be opened by its
   name: why (an empty text, a folder, a folder that does not exist). */
void ExplainResponse(const char *response, int toStdout);

/* Whether the request failed for want of its temporary file, and then
   what is wrong with TEMPFOLDER; `before`: its names before the request. */
void ExplainTempFolder(DWORD error, const char *tempFolder, int toStdout, const char *response,
                       const NameList *before);

#endif
