/* The sources of a request, asked through the family's libraries that
   the driver loaded, with the driver's request values and in its order:
   the live query, then the replicated list, released in reverse. */

#include <errno.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ActiveListRequest.h"
#include "ExitCodes.h"
#include "HostSupport.h"
#include "ListCount.h"
#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"
#include "SourcesReport.h"

static const char kListFileName[] = "ComputerList.txt";

/* The family's functions, found in the modules the driver loaded, so
   they are the ones its request calls. */
typedef struct Family {
    __typeof__(&QelStartup) startup;
    __typeof__(&QelControl) control;
    __typeof__(&QelCleanup) cleanup;
    __typeof__(&QelAlloc) alloc;
    __typeof__(&QelFreeAndClear) freeAndClear;
    __typeof__(&QelGetErrorString) errorString;
    __typeof__(&QelGetReplicaFolder) replicaFolder;
    __typeof__(&QelCreateComputerList) createList;
    __typeof__(&QelDeleteComputerList) deleteList;
} Family;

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

static int FindFamily(const char *driver, Family *family) {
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

/* The live query, as the driver makes it; 1 with the reply in *pReply,
   0 with it null. `line` tells what came of it. */
static int QueryLive(const Family *family, ComputerList **pReply, char *line, size_t size) {
    *pReply = (ComputerList *)family->alloc(ACTIVE_LIST_REPLY_SIZE);
    if (!*pReply) {
        snprintf(line, size, "live: the reply buffer of %d bytes could not be allocated",
                 ACTIVE_LIST_REPLY_SIZE);
        return 0;
    }
    ControlRequest request;
    FillActiveListRequest(&request, *pReply, ACTIVE_LIST_REPLY_SIZE);

    family->startup();
    if (family->control(&request)) {
        family->cleanup();
        const int count = EntryCount(*pReply);
        snprintf(line, size, "live: %d %s (reply of %lu of %d bytes)", count,
                 Plural((unsigned)count, "computer", "computers"),
                 (unsigned long)ReplyExtent(*pReply, ACTIVE_LIST_REPLY_SIZE),
                 ACTIVE_LIST_REPLY_SIZE);
        return 1;
    }
    const DWORD error = GetLastError();
    const char *text = family->errorString(request.dwQelResult);
    family->cleanup();
    family->freeAndClear((void **)pReply, 0);
    snprintf(line, size,
             "live: the request failed: dwQelResult %d '%s', dwRemoteResult 0x%08lX, error %lu",
             (int)request.dwQelResult, text ? text : "(no text)",
             (unsigned long)request.dwRemoteResult, (unsigned long)error);
    return 0;
}

/* The replicated list, read as the driver reads it; 1 with the list in
 *pList. *pList is for QelDeleteComputerList whatever the result. */
static int ReadReplica(const Family *family, const char *resourceName, ComputerList **pList,
                       char *line, size_t size) {
    *pList = NULL;
    char folder[QEL_PATH_SIZE];
    if (!family->replicaFolder(folder, 0, resourceName)) {
        snprintf(line, size, "replica: no replica folder for %s", resourceName);
        return 0;
    }
    const size_t folderLength = strnlen(folder, sizeof folder);
    char path[QEL_PATH_SIZE];
    if (folderLength + sizeof kListFileName > sizeof path) {
        snprintf(line, size,
                 "replica: %.*s: the folder leaves no room for %s (%lu characters, "
                 "at most %lu)",
                 (int)folderLength, folder, kListFileName, (unsigned long)folderLength,
                 (unsigned long)(sizeof path - sizeof kListFileName));
        return 0;
    }
    memcpy(path, folder, folderLength);
    memcpy(path + folderLength, kListFileName, sizeof kListFileName);

    SetLastError(ERROR_SUCCESS);
    FILE *stream = fopen(path, "r");
    if (!stream) {
        const DWORD error = GetLastError();
        char text[512];
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            snprintf(line, size, "replica: %s: the file does not exist", path);
        else if (error == ERROR_SUCCESS)
            snprintf(line, size, "replica: %s: cannot be opened: %s", path, strerror(errno));
        else
            snprintf(line, size, "replica: %s: cannot be opened: error %lu: %s", path,
                     (unsigned long)error, SystemText(error, path, text, sizeof text));
        return 0;
    }
    const long long bytes = _filelengthi64(_fileno(stream));
    const int parsed = family->createList(stream, pList);
    fclose(stream);
    char shown[32] = "an unknown number of";
    if (bytes >= 0)
        snprintf(shown, sizeof shown, "%I64d", bytes);
    const int count = EntryCount(*pList);
    if (!parsed && count > 0)
        snprintf(line, size,
                 "replica: %s: cannot be parsed (%s bytes; the %d %s read before the failure "
                 "are not used)",
                 path, shown, count, Plural((unsigned)count, "entry", "entries"));
    else if (!parsed)
        snprintf(line, size, "replica: %s: cannot be parsed (%s bytes)", path, shown);
    else
        snprintf(line, size, "replica: %s: %d %s (%s bytes)", path, count,
                 Plural((unsigned)count, "computer", "computers"), shown);
    return parsed ? 1 : 0;
}

typedef struct Sources {
    int liveRead;
    int replicaRead;
    char live[1024];
    char replica[1024];
    char list[256];
} Sources;

/* Both sources and the list's counts; 0 when the family cannot be found. */
static int AskSources(const char *driver, const char *resourceName, Sources *sources) {
    Family family;
    if (!FindFamily(driver, &family))
        return 0;
    ComputerList *live = NULL;
    ComputerList *replica = NULL;
    sources->liveRead = QueryLive(&family, &live, sources->live, sizeof sources->live);
    sources->replicaRead =
        ReadReplica(&family, resourceName, &replica, sources->replica, sizeof sources->replica);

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

    family.deleteList(&replica);
    family.freeAndClear((void **)&live, 0);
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
