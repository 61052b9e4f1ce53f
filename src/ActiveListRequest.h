/* The values of the one control request for the computers active now:
   the resource type, the reply buffer's size and header words, and the
   words of the request record. The driver makes the request, and qelhost
   makes the same one to show what a request finds; both take the values
   from here. C and C++. */
#ifndef ACTIVELISTREQUEST_H
#define ACTIVELISTREQUEST_H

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

#endif
