/* The reading of a request's two sources: the live list, one control
   request for the computers active now, and the replicated list, the list
   file of the resource's replica folder; and their release, in reverse.
   The driver reads them through its imports, and qelhost's `sources`
   through the same functions of the modules the driver loaded: the same
   calls with the same values in the same order. Each step is told to a
   hook, the driver's to log a failed request, qelhost's to report every
   step. C and C++. */
#ifndef SOURCELISTS_H
#define SOURCELISTS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "DriverFiles.h"
#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The family's functions that the reading calls. */
typedef struct SourceFamily {
    __typeof__(&QelAlloc) alloc;
    __typeof__(&QelStartup) startup;
    __typeof__(&QelControl) control;
    __typeof__(&QelCleanup) cleanup;
    __typeof__(&QelGetErrorString) errorString;
    __typeof__(&QelFreeAndClear) freeAndClear;
    __typeof__(&QelGetReplicaFolder) replicaFolder;
    __typeof__(&QelCreateComputerList) createList;
    __typeof__(&QelDeleteComputerList) deleteList;
} SourceFamily;

/* The longest replica folder text that leaves room for the list file's
   name and its terminator in a path buffer. */
#define REPLICA_FOLDER_MAX_LENGTH (QEL_PATH_SIZE - sizeof DRIVER_LIST_FILE)

typedef enum SourceStep {
    kLiveNoReplyBuffer, /* the reply buffer could not be allocated */
    kLiveRead,          /* list: the reply */
    kLiveFailed,        /* request, error, text; told before the family's cleanup */
    kReplicaNoFolder,   /* the family names no replica folder */
    kReplicaNoRoom,     /* path and length: the folder text, too long */
    kReplicaNotOpened,  /* path, error */
    kReplicaOpened,     /* path, stream; told before the parse */
    kReplicaParsed,     /* path, list */
    kReplicaNotParsed,  /* path, list: what the failed parse left, or null */
} SourceStep;

/* One step; what its step does not name is null or 0. */
typedef struct SourceNote {
    SourceStep step;
    const ControlRequest *request;
    /* kLiveFailed: the request's last-error value. kReplicaNotOpened: the
       open's, 0 when the C runtime gave none (errno tells then). */
    uint32_t error;
    const char *text; /* the family's text for the request's dwQelResult */
    const char *path; /* the list file, or at kReplicaNoRoom the folder text */
    size_t length;    /* kReplicaNoRoom: the folder text's length */
    FILE *stream;
    const ComputerList *list;
} SourceNote;

typedef void (*SourceHook)(void *context, const SourceNote *note);

/* The live list in a reply buffer of ACTIVE_LIST_REPLY_SIZE bytes. On 1,
 *ppReply holds the reply; on 0 it is null. */
int ReadLiveList(const SourceFamily *family, SourceHook hook, void *context,
                 ComputerList **ppReply);

/* The replicated list of `resourceName`. 1 when it was parsed; *ppList is
   for ReleaseSourceLists whatever the result. */
int ReadReplicaList(const SourceFamily *family, const char *resourceName, SourceHook hook,
                    void *context, ComputerList **ppList);

/* The replicated list, then the reply; either may be null. */
void ReleaseSourceLists(const SourceFamily *family, ComputerList **ppLive,
                        ComputerList **ppReplica);

#ifdef __cplusplus
}
#endif

#endif
