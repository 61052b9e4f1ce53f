/* The sources of a request, read by the driver's own reading
   (src/SourceLists.cpp) through the family's libraries that the driver
   loaded; the steps it tells become the lines. */

#include <errno.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ActiveListRequest.h"
#include "ExitCodes.h"
#include "HostSupport.h"
#include "ListCount.h"
#include "SourceLists.h"
#include "SourcesReport.h"

/* The export `name` of the loaded `dll`; null after telling why. */
static FARPROC FamilyExport(const char *driver, const char *dll, const char *name) {
    HMODULE module = GetModuleHandleA(dll);
    if (!module) {
        fprintf(stderr,
                "qelhost: %s is not loaded with the driver '%s', so its sources cannot "
                "be asked\n",
                dll, driver);
        return NULL;
    }
    FARPROC proc = GetProcAddress(module, name);
    if (!proc) {
        const DWORD error = GetLastError();
        fprintf(stderr, "qelhost: %s, loaded with the driver '%s', has no export %s: ", dll, driver,
                name);
        PrintError(error, name);
    }
    return proc;
}

#define FIND(field, dll, name)                                                                     \
    (family->field = (__typeof__(family->field))(void (*)(void))FamilyExport(driver, dll, name))

/* The family's functions, found in the modules the driver loaded, so
   they are the ones its request calls. */
static int FindFamily(const char *driver, SourceFamily *family) {
    return FIND(startup, "QelClient.dll", "QelStartup") &&
           FIND(control, "QelClient.dll", "QelControl") &&
           FIND(cleanup, "QelClient.dll", "QelCleanup") &&
           FIND(alloc, "QelCommon.dll", "QelAlloc") &&
           FIND(freeAndClear, "QelCommon.dll", "QelFreeAndClear") &&
           FIND(errorString, "QelCommon.dll", "QelGetErrorString") &&
           FIND(replicaFolder, "QelCommon.dll", "QelGetReplicaFolder") &&
           FIND(createList, "QelComputerItem.dll", "QelCreateComputerList") &&
           FIND(deleteList, "QelComputerItem.dll", "QelDeleteComputerList");
}

static int EntryCount(const ComputerList *list) {
    return list && list->count > 0 ? list->count : 0;
}

static const char *Plural(unsigned long long n, const char *one, const char *more) {
    return n == 1 ? one : more;
}

/* The bytes of the reply buffer `size` bytes at `reply` that the reply
   fills: up to the end of the last of its header, table, entries and
   texts (with their terminators) that lies in the buffer. Parts outside
   the buffer are not counted. */
static size_t ReplyExtent(const ComputerList *reply, size_t size) {
    const uintptr_t start = (uintptr_t)reply;
    size_t extent = sizeof *reply;
#define EXTEND(p, n)                                                                               \
    do {                                                                                           \
        const uintptr_t at_ = (uintptr_t)(p);                                                      \
        if (at_ >= start && at_ - start < size) {                                                  \
            const size_t room_ = size - (at_ - start);                                             \
            const size_t end_ = (at_ - start) + ((n) < room_ ? (n) : room_);                       \
            if (end_ > extent)                                                                     \
                extent = end_;                                                                     \
        }                                                                                          \
    } while (0)
#define EXTEND_TEXT(text)                                                                          \
    do {                                                                                           \
        const uintptr_t at_ = (uintptr_t)(text);                                                   \
        if (at_ >= start && at_ - start < size)                                                    \
            EXTEND(text, strnlen(text, size - (at_ - start)) + 1);                                 \
    } while (0)
    const int count = EntryCount(reply);
    EXTEND(reply->items, (size_t)count * sizeof *reply->items);
    for (int i = 0; i < count; ++i) {
        const ComputerItem *item = reply->items[i];
        EXTEND(item, sizeof *item);
        EXTEND_TEXT(item->name);
        EXTEND_TEXT(item->detail);
    }
#undef EXTEND_TEXT
#undef EXTEND
    return extent;
}

typedef struct Sources {
    const char *resourceName;
    long long replicaBytes; /* the replicated file's size, -1 when not known */
    int liveRead;
    int replicaRead;
    char live[1024];
    char replica[1024];
    char list[256];
} Sources;

/* The reading's hook: the step that ends a source's reading gives that
   source's line; the open file gives its size, before the parse. A step
   without a case fails the build (-Wswitch). */
static void NoteStep(void *context, const SourceNote *note) {
    Sources *sources = context;
    const size_t replicaSize = sizeof sources->replica;
    const char *path = note->path;
    const int count = EntryCount(note->list);
    char shown[32] = "an unknown number of";
    if (sources->replicaBytes >= 0)
        snprintf(shown, sizeof shown, "%I64d", sources->replicaBytes);
    char text[512];
    switch (note->step) {
    case kLiveNoReplyBuffer:
        snprintf(sources->live, sizeof sources->live,
                 "live: the reply buffer of %d bytes could not be allocated",
                 ACTIVE_LIST_REPLY_SIZE);
        break;
    case kLiveRead:
        snprintf(sources->live, sizeof sources->live, "live: %d %s (reply of %lu of %d bytes)",
                 count, Plural((unsigned)count, "computer", "computers"),
                 (unsigned long)ReplyExtent(note->list, ACTIVE_LIST_REPLY_SIZE),
                 ACTIVE_LIST_REPLY_SIZE);
        break;
    case kLiveFailed:
        snprintf(sources->live, sizeof sources->live,
                 "live: the request failed: dwQelResult %d '%s', dwRemoteResult 0x%08lX, error %lu",
                 (int)note->request->dwQelResult, note->text ? note->text : "(no text)",
                 (unsigned long)note->request->dwRemoteResult, (unsigned long)note->error);
        break;
    case kReplicaNoFolder:
        snprintf(sources->replica, replicaSize, "replica: no replica folder for %s",
                 sources->resourceName);
        break;
    case kReplicaNoRoom:
        snprintf(sources->replica, replicaSize,
                 "replica: %.*s: the folder leaves no room for %s (%lu characters, "
                 "at most %lu)",
                 (int)note->length, path, DRIVER_LIST_FILE, (unsigned long)note->length,
                 (unsigned long)REPLICA_FOLDER_MAX_LENGTH);
        break;
    case kReplicaNotOpened:
        if (note->error == ERROR_FILE_NOT_FOUND || note->error == ERROR_PATH_NOT_FOUND)
            snprintf(sources->replica, replicaSize, "replica: %s: the file does not exist", path);
        else if (note->error == ERROR_SUCCESS)
            snprintf(sources->replica, replicaSize, "replica: %s: cannot be opened: %s", path,
                     strerror(errno));
        else
            snprintf(sources->replica, replicaSize, "replica: %s: cannot be opened: error %lu: %s",
                     path, (unsigned long)note->error,
                     SystemText(note->error, path, text, sizeof text));
        break;
    case kReplicaOpened:
        sources->replicaBytes = _filelengthi64(_fileno(note->stream));
        break;
    case kReplicaParsed:
        snprintf(sources->replica, replicaSize, "replica: %s: %d %s (%s bytes)", path, count,
                 Plural((unsigned)count, "computer", "computers"), shown);
        break;
    case kReplicaNotParsed:
        if (count > 0)
            snprintf(sources->replica, replicaSize,
                     "replica: %s: cannot be parsed (%s bytes; the %d %s read before the "
                     "failure are not used)",
                     path, shown, count, Plural((unsigned)count, "entry", "entries"));
        else
            snprintf(sources->replica, replicaSize, "replica: %s: cannot be parsed (%s bytes)",
                     path, shown);
        break;
    }
}

/* Both sources and the list's counts; 0 when the family cannot be found. */
static int AskSources(const char *driver, const char *resourceName, Sources *sources) {
    SourceFamily family;
    if (!FindFamily(driver, &family))
        return 0;
    sources->resourceName = resourceName;
    sources->replicaBytes = -1;
    ComputerList *live = NULL;
    ComputerList *replica = NULL;
    sources->liveRead = ReadLiveList(&family, NoteStep, sources, &live);
    sources->replicaRead = ReadReplicaList(&family, resourceName, NoteStep, sources, &replica);

    /* A source that cannot be read counts as none, as in a request. */
    ListLines lines;
    CountListLines(sources->liveRead ? live : NULL, sources->replicaRead ? replica : NULL, &lines);
    const unsigned long long total = lines.live + lines.replicated;
    const int replicaEntries = sources->replicaRead ? EntryCount(replica) : 0;
    /* The parser's names hold no line end: a replicated line is one entry. */
    const long long alsoLive = (long long)replicaEntries - (long long)lines.replicated;
    snprintf(sources->list, sizeof sources->list,
             "list: %I64u live + %I64u replicated = %I64u %s (%I64d replicated %s live)",
             lines.live, lines.replicated, total, Plural(total, "line", "lines"), alsoLive,
             alsoLive == 1 ? "name is" : "names are");

    ReleaseSourceLists(&family, &live, &replica);
    return 1;
}

int ShowSources(const char *driver, const char *resourceName) {
    Sources sources;
    if (!AskSources(driver, resourceName, &sources))
        return QELHOST_EXIT_NOT_LOADED;
    printf("%s\n%s\n%s\n", sources.live, sources.replica, sources.list);
    fflush(stdout);
    return sources.liveRead && sources.replicaRead ? QELHOST_EXIT_OK : QELHOST_EXIT_SOURCE_MISSING;
}

int RequireSources(const char *driver, const char *resourceName) {
    Sources sources;
    if (!AskSources(driver, resourceName, &sources))
        return QELHOST_EXIT_NOT_LOADED;
    if (!sources.liveRead)
        fprintf(stderr, "qelhost: --require-sources: %s\n", sources.live);
    if (!sources.replicaRead)
        fprintf(stderr, "qelhost: --require-sources: %s\n", sources.replica);
    return sources.liveRead && sources.replicaRead ? QELHOST_EXIT_OK : QELHOST_EXIT_SOURCE_MISSING;
}
