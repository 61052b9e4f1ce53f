/* The values of the one control request for the computers active now:
   the resource type, the reply buffer's size and header words, and the
   words of the request record, filled in by the reading of the sources
   (SourceLists.cpp) for the driver and for qelhost's `sources`. C and
   C++. */
#ifndef ACTIVELISTREQUEST_H
#define ACTIVELISTREQUEST_H

#include <string.h>

#include "QelRecords.h"

#define ACTIVE_LIST_RES_TYPE "ACTIVECOMPUTERLIST"

/* One block; the whole reply must fit in it. */
#define ACTIVE_LIST_REPLY_SIZE (256 * 1024)

enum ActiveListWords {
    kActiveListHeader1 = 1, /* the reply buffer's header words */
    kActiveListHeader2 = 0,
    kActiveListArg1 = 1, /* ControlRequest.dwArg1 to dwArg7 */
    kActiveListArg2 = 0,
    kActiveListArg3 = 0,
    kActiveListArg4 = 0,
    kActiveListArg5 = 0,
    kActiveListArg6 = 0,
    kActiveListArg7 = 5,
};

/* The reply buffer's header words and the request record for a reply
   buffer of `replySize` bytes. The words given no value are zero, so that
   they carry no stack bytes. */
static inline void FillActiveListRequest(ControlRequest *request, ComputerList *reply,
                                         uint32_t replySize) {
    reply->dwHeader1 = kActiveListHeader1;
    reply->dwHeader2 = kActiveListHeader2;
    memset(request, 0, sizeof *request);
    request->cbSize = sizeof *request;
    request->dwArg1 = kActiveListArg1;
    request->dwArg2 = kActiveListArg2;
    request->dwArg3 = kActiveListArg3;
    request->dwArg4 = kActiveListArg4;
    request->ResType = ACTIVE_LIST_RES_TYPE;
    request->dwArg5 = kActiveListArg5;
    request->dwArg6 = kActiveListArg6;
    request->dwArg7 = kActiveListArg7;
    request->pBuffer = reply;
    request->cbBuffer = replySize;
}

#endif
