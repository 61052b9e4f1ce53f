// The reading of a request's two sources, for the driver and for
// qelhost's `sources` (SourceLists.h): the family's calls, their values
// and their order, and the replicated list's path.

// stdio.h first, as in the driver: the C runtime's own stream functions.
#include <stdio.h>

#include <string.h>
#include <windows.h>

#include "ActiveListRequest.h"
#include "SourceLists.h"

namespace {

constexpr char kListFileName[] = DRIVER_LIST_FILE;
constexpr int kReplyBufferSize = ACTIVE_LIST_REPLY_SIZE;
constexpr size_t kPathSize = QEL_PATH_SIZE;

static_assert(REPLICA_FOLDER_MAX_LENGTH + sizeof kListFileName == kPathSize,
              "the longest folder text, the name and its terminator fill the path buffer");

} // namespace

extern "C" {

int ReadLiveList(const SourceFamily *family, SourceHook hook, void *context,
                 ComputerList **ppReply) {
    SourceNote note = {};
    *ppReply = static_cast<ComputerList *>(family->alloc(kReplyBufferSize));
    if (!*ppReply) {
        note.step = kLiveNoReplyBuffer;
        hook(context, &note);
        return 0;
    }
    ControlRequest request;
    FillActiveListRequest(&request, *ppReply, static_cast<uint32_t>(kReplyBufferSize));

    family->startup();
    if (family->control(&request)) {
        family->cleanup();
        note.step = kLiveRead;
        note.list = *ppReply;
        hook(context, &note);
        return 1;
    }
    note.step = kLiveFailed;
    note.request = &request;
    note.error = GetLastError();
    note.text = family->errorString(request.dwQelResult);
    hook(context, &note);
    family->cleanup();
    family->freeAndClear(reinterpret_cast<void **>(ppReply), 0);
    return 0;
}

int ReadReplicaList(const SourceFamily *family, const char *resourceName, SourceHook hook,
                    void *context, ComputerList **ppList) {
    SourceNote note = {};
    *ppList = nullptr;
    char folder[kPathSize];
    if (!family->replicaFolder(folder, 0, resourceName)) {
        note.step = kReplicaNoFolder;
        hook(context, &note);
        return 0;
    }

    // The folder text ends with a separator; a text that leaves no room for
    // the file name counts as a list that cannot be read.
    const size_t folderLength = strnlen(folder, sizeof folder);
    if (folderLength > REPLICA_FOLDER_MAX_LENGTH) {
        note.step = kReplicaNoRoom;
        note.path = folder;
        note.length = folderLength;
        hook(context, &note);
        return 0;
    }
    char path[kPathSize];
    memcpy(path, folder, folderLength);
    memcpy(path + folderLength, kListFileName, sizeof kListFileName);
    note.path = path;

    // A failed open that the C runtime gives no value for leaves none.
    SetLastError(ERROR_SUCCESS);
    FILE *stream = fopen(path, "r");
    if (!stream) {
        note.step = kReplicaNotOpened;
        note.error = GetLastError();
        hook(context, &note);
        return 0;
    }
    note.step = kReplicaOpened;
    note.stream = stream;
    hook(context, &note);
    const int parsed = family->createList(stream, ppList);
    fclose(stream);
    note.step = parsed ? kReplicaParsed : kReplicaNotParsed;
    note.stream = nullptr;
    note.list = *ppList;
    hook(context, &note);
    return parsed ? 1 : 0;
}

void ReleaseSourceLists(const SourceFamily *family, ComputerList **ppLive,
                        ComputerList **ppReplica) {
    family->deleteList(ppReplica);
    family->freeAndClear(reinterpret_cast<void **>(ppLive), 0);
}

} // extern "C"
