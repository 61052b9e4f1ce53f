// Tavrek: the resource driver of "COMPUTERLIST".
//
// On the host's get-original request it creates a temporary file, tells
// the host where it is, and writes into it every computer the service
// reports as active, then every computer of the replicated list that the
// service no longer reports.

// stdio.h first: it binds the formatted output to the C runtime's own
// functions before a C++ wrapper header can switch it to the mingw ones.
#include <stdio.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include "TavrekPlatform.h"
#endif

#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"
#include "Tavrek.h"

namespace {

constexpr char kResourceName[] = "COMPUTERLIST";
constexpr char kResourceFileName[] = "ComputerList.txt";
constexpr char kDriverFileName[] = "Tavrek.dll";
constexpr char kTempPrefix[] = "JOX";
constexpr char kModeAll[] = "ALL";
constexpr char kModeActive[] = "ACTIVE";
constexpr char kActiveResType[] = "ACTIVECOMPUTERLIST";

constexpr char kUsageFormat[] =
    "JOX Qel Resource Driver '%s'\n"
    "Get %s\n"
    "Usage : %s <Response File Name> <Temporary Folder Path> ['ALL' | ['ACTIVE']]\n";
constexpr char kResponseLineFormat[] = "%s\n";
constexpr char kListLineFormat[] = "%s\t%s\n";
constexpr char kTempFileLogFormat[] = "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X)";
constexpr char kControlLogFormat[] =
    "QelControl(0x%08X) ResType:%s dwQelResult:%d '%s' dwRemoteResult:0x%08X(%d)";

constexpr uint32_t kUsageMinSize = 1024;
constexpr int kReplyBufferSize = 256 * 1024;
constexpr size_t kPathSize = MAX_PATH;

static_assert(sizeof kTempPrefix - 1 == 3, "GetTempFileNameA uses three prefix characters");
static_assert(kPathSize == QEL_PATH_SIZE, "the family's path buffers are MAX_PATH bytes");
static_assert(sizeof kUsageFormat + sizeof kResourceName + sizeof kResourceFileName +
                      sizeof kDriverFileName < kUsageMinSize,
              "the usage text fits the smallest accepted buffer");

// The log names the call site by the source file's own name.
constexpr const char *BaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}
constexpr const char *kSourceFile = BaseName(__FILE__);

// Addresses are logged as eight hex digits: the low 32 bits of the address.
inline unsigned int LoggedAddress(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// The reason of a failed call on a stream. The C runtime passes on the
// system's last-error value when a system call fails; but a write that
// the disk takes only part of succeeds for the system, and the runtime
// marks the stream failed without giving any value (as it does for an
// open that fails for a reason of its own, such as no free stream). So
// the value is cleared before each checked call, and a failure that
// leaves none gets the fallback, not whatever an earlier, successful call
// left behind.
inline void BeginStreamCall() {
    SetLastError(ERROR_SUCCESS);
}

inline DWORD StreamFailure(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

// fopen, with the last-error value set on failure.
FILE *OpenStream(const char *path, const char *mode) {
    BeginStreamCall();
    FILE *stream = fopen(path, mode);
    if (!stream)
        SetLastError(StreamFailure(ERROR_OPEN_FAILED));
    return stream;
}

inline int EntryCount(const ComputerList *list) {
    return list->count > 0 ? list->count : 0;
}

// Live list: one control request for the active computers. On 1, *ppReply
// holds the reply buffer; on 0 it is null.
int QueryLiveList(ComputerList **ppReply, int bufferSize) {
    *ppReply = static_cast<ComputerList *>(QelAlloc(bufferSize));
    if (!*ppReply)
        return 0;
    (*ppReply)->dwHeader1 = 1;
    (*ppReply)->dwHeader2 = 0;

    // Zeroed so that the words the driver gives no value carry no stack bytes.
    ControlRequest request = {};
    request.cbSize = sizeof request;
    request.dwArg1 = 1;
    request.dwArg2 = 0;
    request.dwArg3 = 0;
    request.dwArg4 = 0;
    request.ResType = kActiveResType;
    request.dwArg5 = 0;
    request.dwArg6 = 0;
    request.dwArg7 = 5;
    request.pBuffer = *ppReply;
    request.cbBuffer = static_cast<uint32_t>(bufferSize);

    QelStartup();
    if (QelControl(&request)) {
        QelCleanup();
        return 1;
    }
    const DWORD error = GetLastError();
    const char *text = QelGetErrorString(request.dwQelResult);
    QelLog(kSourceFile, __LINE__, error, kControlLogFormat, LoggedAddress(&request),
           request.ResType, static_cast<int>(request.dwQelResult), text,
           request.dwRemoteResult, static_cast<int>(request.dwRemoteResult));
    QelCleanup();
    QelFreeAndClear(reinterpret_cast<void **>(ppReply), 0);
    return 0;
}

// Replicated list: the "ComputerList.txt" of the resource's replica folder.
// *ppList is for QelDeleteComputerList whatever the result.
int ReadReplicaList(ComputerList **ppList) {
    *ppList = nullptr;
    char folder[kPathSize];
    if (!QelGetReplicaFolder(folder, 0, kResourceName))
        return 0;

    // The folder text ends with a separator; a text that leaves no room for
    // the file name counts as a list that cannot be read.
    const size_t folderLength = strnlen(folder, sizeof folder);
    char path[kPathSize];
    if (folderLength + sizeof kResourceFileName > sizeof path)
        return 0;
    memcpy(path, folder, folderLength);
    memcpy(path + folderLength, kResourceFileName, sizeof kResourceFileName);

    FILE *stream = fopen(path, "r");
    if (!stream)
        return 0;
    const int parsed = QelCreateComputerList(stream, ppList);
    fclose(stream);
    return parsed ? 1 : 0;
}

// Names match as whole texts with the letters A to Z folded and nothing
// else, whatever locale the host has set.
constexpr unsigned char FoldLetter(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
static_assert(FoldLetter('Q') == 'q' && FoldLetter('q') == 'q' && FoldLetter('@') == '@' &&
                  FoldLetter('[') == '[' && FoldLetter(0xC9) == 0xC9,
              "only A to Z fold");

bool SameName(const char *a, const char *b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    while (FoldLetter(*x) == FoldLetter(*y)) {
        if (!*x)
            return true;
        ++x;
        ++y;
    }
    return false;
}

uint32_t NameHash(const char *name) {
    uint32_t h = 2166136261u; // FNV-1a over the folded bytes
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        h = (h ^ FoldLetter(*p)) * 16777619u;
    return h;
}

// An open-addressing index of the distinct live names, so that each
// replicated entry costs one lookup instead of a pass over the live list.
struct LiveSlot {
    uint32_t hash;
    int32_t item; // index into the live table, -1 for an empty slot
};

struct LiveIndex {
    LiveSlot *slots;
    uint32_t mask;
};

constexpr int kMaxIndexedEntries = 1 << 26;

int BuildLiveIndex(LiveIndex *index, ComputerItem *const *items, int count) {
    index->slots = nullptr;
    if (count > kMaxIndexedEntries)
        return 0;
    uint32_t capacity = 16;
    while (capacity < 2u * static_cast<uint32_t>(count))
        capacity <<= 1;
    index->slots = static_cast<LiveSlot *>(malloc(capacity * sizeof(LiveSlot)));
    if (!index->slots)
        return 0;
    index->mask = capacity - 1;
    for (uint32_t i = 0; i < capacity; ++i)
        index->slots[i].item = -1;
    for (int i = 0; i < count; ++i) {
        const uint32_t hash = NameHash(items[i]->name);
        uint32_t at = hash & index->mask;
        for (;; at = (at + 1) & index->mask) {
            LiveSlot &slot = index->slots[at];
            if (slot.item < 0) {
                slot.hash = hash;
                slot.item = i;
                break;
            }
            if (slot.hash == hash && SameName(items[slot.item]->name, items[i]->name))
                break; // a live duplicate: the name is in already
        }
    }
    return 1;
}

bool IndexHoldsName(const LiveIndex &index, ComputerItem *const *items, const char *name) {
    const uint32_t hash = NameHash(name);
    for (uint32_t at = hash & index.mask;; at = (at + 1) & index.mask) {
        const LiveSlot &slot = index.slots[at];
        if (slot.item < 0)
            return false;
        if (slot.hash == hash && SameName(items[slot.item]->name, name))
            return true;
    }
}

// Without an index: every live name in turn.
bool ScanHoldsName(ComputerItem *const *items, int count, const char *name) {
    for (int i = 0; i < count; ++i)
        if (SameName(name, items[i]->name))
            return true;
    return false;
}

// Lines gathered into large chunks, so that a list of a million computers
// costs a few hundred writes to the stream, not millions.
constexpr size_t kChunkSize = 256 * 1024;

struct LineWriter {
    FILE *stream;
    char *chunk; // null: every line goes to the stream by itself
    size_t used;
    DWORD error; // last-error value of the first failed write, 0 if none
};

// Takes the reason of a failed write at once, before later calls can
// change the last-error value.
void NoteWriteFailure(LineWriter *w) {
    if (!w->error && ferror(w->stream))
        w->error = StreamFailure(ERROR_WRITE_FAULT);
}

void FlushChunk(LineWriter *w) {
    if (w->used) {
        BeginStreamCall();
        fwrite(w->chunk, 1, w->used, w->stream);
        NoteWriteFailure(w);
    }
    w->used = 0;
}

void WriteLine(LineWriter *w, const ComputerItem *item) {
    const size_t detailLength = strlen(item->detail);
    const size_t nameLength = strlen(item->name);
    const size_t length = detailLength + nameLength + 2;
    if (!w->chunk || length > kChunkSize) {
        FlushChunk(w);
        BeginStreamCall();
        fprintf(w->stream, kListLineFormat, item->detail, item->name);
        NoteWriteFailure(w);
        return;
    }
    if (w->used + length > kChunkSize)
        FlushChunk(w);
    char *p = w->chunk + w->used;
    memcpy(p, item->detail, detailLength);
    p[detailLength] = '\t';
    memcpy(p + detailLength + 1, item->name, nameLength);
    p[length - 1] = '\n';
    w->used += length;
}

// Every live entry, then every replicated entry whose name is not live.
// *writeError receives the last-error value of the first failed write.
int WriteMergedList(FILE *stream, DWORD *writeError) {
    ComputerList *live = nullptr;
    ComputerList *replica = nullptr;
    ComputerItem **liveItems = nullptr;
    ComputerItem **replicaItems = nullptr;
    int liveCount = 0;
    int replicaCount = 0;

    if (QueryLiveList(&live, kReplyBufferSize)) {
        liveItems = live->items;
        liveCount = EntryCount(live);
    }
    if (ReadReplicaList(&replica)) {
        replicaItems = replica->items;
        replicaCount = EntryCount(replica);
    }

    LineWriter writer = {stream, static_cast<char *>(malloc(kChunkSize)), 0, 0};
    for (int i = 0; i < liveCount; ++i)
        WriteLine(&writer, liveItems[i]);

    LiveIndex index = {nullptr, 0};
    const bool indexed = liveCount > 0 && replicaCount > 0 &&
                         BuildLiveIndex(&index, liveItems, liveCount);
    for (int i = 0; i < replicaCount; ++i) {
        const char *name = replicaItems[i]->name;
        const bool isLive = indexed ? IndexHoldsName(index, liveItems, name)
                                    : ScanHoldsName(liveItems, liveCount, name);
        if (!isLive)
            WriteLine(&writer, replicaItems[i]);
    }
    FlushChunk(&writer);
    *writeError = writer.error;

    free(index.slots);
    free(writer.chunk);
    QelDeleteComputerList(&replica);
    QelFreeAndClear(reinterpret_cast<void **>(&live), 0);
    return 1;
}

// 1 only when every line reached the file: a full disk shows in the
// stream's error indicator, not in what the writes return.
int WriteListFile(const char *path) {
    FILE *stream = OpenStream(path, "w");
    if (!stream)
        return 0;
    DWORD error = 0;
    WriteMergedList(stream, &error);
    if (!error) {
        BeginStreamCall();
        if (fflush(stream) != 0 || ferror(stream))
            error = StreamFailure(ERROR_WRITE_FAULT);
    }
    if (error) {
        fclose(stream);
        SetLastError(error);
        return 0;
    }
    BeginStreamCall();
    if (fclose(stream) != 0) {
        SetLastError(StreamFailure(ERROR_WRITE_FAULT));
        return 0;
    }
    return 1;
}

int WriteResponseLine(FILE *response, const char *text) {
    BeginStreamCall();
    if (fprintf(response, kResponseLineFormat, text) < 0 || fflush(response) != 0 ||
        ferror(response)) {
        SetLastError(StreamFailure(ERROR_WRITE_FAULT));
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

const char *__cdecl QelResGetName(void) {
    return kResourceName;
}

int __cdecl QelResUsage(char *buffer, uint32_t size) {
    if (!buffer || size < kUsageMinSize)
        return 0;
    // The text always fits in kUsageMinSize bytes, so the bounded write
    // includes its terminator.
    _snprintf(buffer, size, kUsageFormat, kResourceName, kResourceFileName, kDriverFileName);
    return 1;
}

int __cdecl QelResGetOriginal(int argc, char **argv) {
    if (argc < 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (argc > 3 && _stricmp(argv[3], kModeAll) != 0 && _stricmp(argv[3], kModeActive) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    const bool ownsResponse = argv[1] != nullptr;
    FILE *response = stdout;
    if (ownsResponse) {
        response = OpenStream(argv[1], "w");
        if (!response)
            return 0;
    } else {
        // Judge only this call's writes, not an error an earlier writer left.
        clearerr(response);
    }

    int written = 0;
    char tempPath[kPathSize];
    if (!GetTempFileNameA(argv[2], kTempPrefix, 0, tempPath)) {
        const DWORD error = GetLastError();
        QelLog(kSourceFile, __LINE__, error, kTempFileLogFormat, argv[2], kTempPrefix, 0,
               LoggedAddress(tempPath));
    } else {
        written = WriteResponseLine(response, tempPath) &&
                  WriteResponseLine(response, kResourceFileName) &&
                  WriteListFile(tempPath);
    }

    if (written) {
        if (ownsResponse) {
            BeginStreamCall();
            if (fclose(response) != 0) {
                SetLastError(StreamFailure(ERROR_WRITE_FAULT));
                return 0;
            }
        }
        return 1;
    }
    const DWORD error = GetLastError();
    if (ownsResponse)
        fclose(response);
    SetLastError(error);
    return 0;
}

} // extern "C"
