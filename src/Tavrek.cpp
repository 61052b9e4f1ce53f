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
#include "NameHash.h"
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

// Logged addresses are printed whole: eight hex digits with 32-bit
// pointers, sixteen with 64-bit ones. The wide form is two 32-bit halves,
// high first, since the C runtimes disagree on how to print a 64-bit
// integer or a pointer. LOGGED_ADDRESS gives the halves the format takes.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr int kAddressWords = 1;
constexpr char kTempFileLogFormat[] = "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X)";
constexpr char kControlLogFormat[] =
    "QelControl(0x%08X) ResType:%s dwQelResult:%d '%s' dwRemoteResult:0x%08X(%d)";
#define LOGGED_ADDRESS(p) AddressWord(p, 0)
#else
constexpr int kAddressWords = 2;
constexpr char kTempFileLogFormat[] = "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X%08X)";
constexpr char kControlLogFormat[] =
    "QelControl(0x%08X%08X) ResType:%s dwQelResult:%d '%s' dwRemoteResult:0x%08X(%d)";
#define LOGGED_ADDRESS(p) AddressWord(p, 1), AddressWord(p, 0)
#endif
static_assert(sizeof(void *) == 4 * kAddressWords, "one 32-bit word per four address bytes");

constexpr int Conversions(const char *format) {
    int n = 0;
    for (const char *p = format; *p; ++p)
        if (*p == '%')
            ++n;
    return n;
}
static_assert(Conversions(kTempFileLogFormat) == 3 + kAddressWords,
              "folder, prefix, unique number and the address words");
static_assert(Conversions(kControlLogFormat) == 5 + kAddressWords,
              "the address words and the five request fields");

constexpr uint32_t kUsageMinSize = 1024;
constexpr int kReplyBufferSize = 256 * 1024;
constexpr size_t kPathSize = MAX_PATH;

static_assert(sizeof kTempPrefix - 1 == 3, "GetTempFileNameA uses three prefix characters");
static_assert(kPathSize == QEL_PATH_SIZE, "the family's path buffers are MAX_PATH bytes");
static_assert(sizeof kUsageFormat + sizeof kResourceName + sizeof kResourceFileName +
                      sizeof kDriverFileName < kUsageMinSize,
              "the usage text fits the smallest accepted buffer");

// The log names the call site by the source file's own name, a literal of
// its own: __FILE__ would put the build's path into the DLL.
constexpr char kSourceFile[] = __FILE_NAME__;

// Word 0 is the low 32 bits of an address, word 1 the next 32.
inline unsigned int AddressWord(const void *p, int word) {
    return static_cast<unsigned int>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >>
                                     (32 * word));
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
    QelLog(kSourceFile, __LINE__, error, kControlLogFormat, LOGGED_ADDRESS(&request),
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

// The letters A to Z of every lane made small; bytes from 0x80 up stay.
constexpr Word FoldWord(Word w) {
    const Word low7 = w & 0x7F7F7F7Fu;
    const Word fromA = low7 + 0x3F3F3F3Fu; // top bit set from 'A' (0x41) up
    const Word pastZ = low7 + 0x25252525u; // top bit set from '[' (0x5B) up
    const Word upper = fromA & ~pastZ & ~w & kLaneTops;
    return w | (upper >> 2);
}
static_assert(FoldWord(0x5A41405Bu) == 0x7A61405Bu && FoldWord(0x7B7A6160u) == 0x7B7A6160u &&
                  FoldWord(0xDAC1C9E9u) == 0xDAC1C9E9u && FoldWord(0x4D4E4F50u) == 0x6D6E6F70u,
              "the word fold is the letter fold in every lane");

// Two texts of `length` bytes each, letters A to Z folded.
bool SameFolded(const char *a, const char *b, uint32_t length) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    uint32_t i = 0;
    for (; i + sizeof(Word) <= length; i += sizeof(Word)) {
        Word u, v;
        memcpy(&u, x + i, sizeof u);
        memcpy(&v, y + i, sizeof v);
        if (u != v && FoldWord(u) != FoldWord(v))
            return false;
    }
    for (; i < length; ++i)
        if (FoldLetter(x[i]) != FoldLetter(y[i]))
            return false;
    return true;
}

// An open-addressing index of the distinct live names, so that each
// replicated entry costs one hash and mostly one probe instead of a pass
// over the live list. Probes read only the slots' tags, four bytes each,
// so the part of the index that every lookup touches stays small enough
// to stay in the cache while the lists stream past; a tag that matches
// leads to the name and its length, for one compare.
struct LiveName {
    const char *name;
    uint32_t length;
};

struct LiveIndex {
    uint32_t *tags; // 0: an empty slot; the block also holds `names`
    LiveName *names;
    uint32_t mask;
};

// A slot's tag is the hash with its lowest bit set, so that 0 is free
// to mark an empty slot.
inline uint32_t TagOf(uint32_t hash) {
    return hash | 1u;
}

constexpr int kMaxIndexedEntries = 1 << 26;

// At most half the slots are ever used, so a probe always ends at an
// empty slot, and soon.
constexpr uint32_t IndexCapacity(uint32_t entries) {
    uint32_t capacity = 16;
    while (capacity < 2u * entries)
        capacity <<= 1;
    return capacity;
}
static_assert(IndexCapacity(8) == 16 && IndexCapacity(9) == 32 && IndexCapacity(4096) == 8192,
              "the index keeps at least half of its slots empty");

int BuildLiveIndex(LiveIndex *index, ComputerItem *const *items, int count) {
    index->tags = nullptr;
    if (count > kMaxIndexedEntries)
        return 0;
    const uint32_t capacity = IndexCapacity(static_cast<uint32_t>(count));
    static_assert(alignof(LiveName) <= 16 * sizeof(uint32_t), "names follow the tags aligned");
    void *block = malloc(capacity * (sizeof(uint32_t) + sizeof(LiveName)));
    if (!block)
        return 0;
    index->tags = static_cast<uint32_t *>(block);
    index->names = reinterpret_cast<LiveName *>(index->tags + capacity);
    index->mask = capacity - 1;
    for (uint32_t i = 0; i < capacity; ++i)
        index->tags[i] = 0;
    for (int i = 0; i < count; ++i) {
        const char *name = items[i]->name;
        const NameKey key = ScanName(name);
        const uint32_t tag = TagOf(key.hash);
        for (uint32_t at = key.hash & index->mask;; at = (at + 1) & index->mask) {
            if (!index->tags[at]) {
                index->tags[at] = tag;
                index->names[at] = {name, key.length};
                break;
            }
            const LiveName &slot = index->names[at];
            if (index->tags[at] == tag && slot.length == key.length &&
                SameFolded(slot.name, name, key.length))
                break; // a live duplicate: the name is in already
        }
    }
    return 1;
}

// `key` is ScanName(name).
bool IndexHoldsName(const LiveIndex &index, const char *name, NameKey key) {
    const uint32_t tag = TagOf(key.hash);
    for (uint32_t at = key.hash & index.mask; index.tags[at]; at = (at + 1) & index.mask) {
        const LiveName &slot = index.names[at];
        if (index.tags[at] == tag && slot.length == key.length &&
            SameFolded(slot.name, name, key.length))
            return true;
    }
    return false;
}

// Asks for a name's first slot ahead of its lookup: the slots are read
// at random, so they are seldom in the cache when the lookup comes.
inline void AskForSlot(const LiveIndex &index, uint32_t hash) {
    const uint32_t at = hash & index.mask;
    __builtin_prefetch(index.tags + at);
    __builtin_prefetch(index.names + at);
}

// Without an index: every live name in turn.
bool ScanHoldsName(ComputerItem *const *items, int count, const char *name) {
    for (int i = 0; i < count; ++i)
        if (SameName(name, items[i]->name))
            return true;
    return false;
}

// The list file is opened in binary, and the driver writes the bytes that
// a text stream would have put on disk: on Windows every LF, also one
// inside a text, becomes CR LF. The lines are gathered into a large chunk
// that reaches the system in a few large writes.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n"; // text mode writes LF as it is
#endif
constexpr bool kLineFeedGrows = sizeof kLineEnd == 3;

constexpr size_t kChunkSize = 256 * 1024;
// On the stack, when the chunk cannot be allocated.
constexpr size_t kSmallChunkSize = 8 * 1024;
// The C runtime passes a write of whole multiples of its own buffer size
// straight to one system write.
constexpr size_t kStreamBufferSize = 4096;
// Room kept at a chunk's end: a word, or a tab, or a line end.
constexpr size_t kChunkSlack = 8;
static_assert(kSmallChunkSize >= 2 * kStreamBufferSize && kChunkSize % kStreamBufferSize == 0,
              "a chunk full to its slack holds a whole stream buffer");
static_assert(kChunkSlack >= sizeof(Word) && kChunkSlack >= sizeof kLineEnd, "slack fits a step");

struct ListWriter {
    FILE *stream;
    char *chunk;
    char *at;    // the next free byte
    char *limit; // past it, the chunk is written out before the next step
    DWORD error; // last-error value of the first failed write, 0 if none
};

// Takes the reason of a failed write at once, before later calls can
// change the last-error value.
void NoteWriteFailure(ListWriter *w) {
    if (!w->error && ferror(w->stream))
        w->error = StreamFailure(ERROR_WRITE_FAULT);
}

// Writes `size` bytes from the chunk's start and moves the rest there.
// After a failed write nothing more is written.
void WriteOut(ListWriter *w, size_t size) {
    if (size && !w->error) {
        BeginStreamCall();
        if (fwrite(w->chunk, 1, size, w->stream) != size && !ferror(w->stream))
            w->error = ERROR_WRITE_FAULT;
        NoteWriteFailure(w);
    }
    const size_t rest = static_cast<size_t>(w->at - w->chunk) - size;
    memmove(w->chunk, w->chunk + size, rest);
    w->at = w->chunk + rest;
}

// Makes room for the next step at `at`: the whole stream buffers of the
// chunk go out. Returns where the chunk goes on. The position lives in a
// local of the copying loops, so that their byte stores, which may alias
// anything, do not force it back to memory at every step.
__attribute__((noinline)) char *MakeRoom(ListWriter *w, char *at) {
    w->at = at;
    const size_t used = static_cast<size_t>(at - w->chunk);
    WriteOut(w, used - used % kStreamBufferSize);
    return w->at;
}

// The lanes where a fast copy must stop and look: the terminator, and on
// Windows every byte below 0x0B, which takes in the LF. Only the lowest
// mark is sure; a byte from 0x80 up is never marked for itself.
inline Word StopLanes(Word v) {
    if (kLineFeedGrows)
        return (v - kLanes * 0x0B) & ~v & kLaneTops;
    return ZeroLanes(v);
}

// Copies a text into the chunk at `at` in one pass, a word at a time, each
// LF as the line end; returns the end. On return `at` lies at most 3 bytes
// past the limit.
char *AppendText(ListWriter *w, char *at, const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char *const limit = w->limit;
    for (;;) {
        if (at > limit)
            at = MakeRoom(w, at);
        if (WordInPage(p)) {
            const Word v = LoadWord(p);
            memcpy(at, &v, sizeof v);
            const Word stops = StopLanes(v);
            if (!stops) {
                at += sizeof v;
                p += sizeof v;
                continue;
            }
            const unsigned lane = FirstMarkedLane(stops);
            at += lane;
            p += lane;
        }
        // One byte: a marked one, or one whose word would leave the page.
        const unsigned char c = *p++;
        if (!c)
            return at;
        if (kLineFeedGrows && c == '\n') {
            memcpy(at, kLineEnd, sizeof kLineEnd - 1);
            at += sizeof kLineEnd - 1;
        } else {
            *at++ = static_cast<char>(c);
        }
    }
}

// The same for a text whose length is known (a name that ScanName has
// measured): when the chunk has room for it, its words are copied with no
// check but one for an LF over all of them; a text with an LF, or one too
// long for the room left, takes the way above.
char *AppendMeasured(ListWriter *w, char *at, const char *text, uint32_t length) {
    if (at > w->limit || length > static_cast<size_t>(w->limit - at))
        return AppendText(w, at, text);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    Word feeds = 0; // LF lanes: 0 if no word has one
    uint32_t i = 0;
    for (; i + sizeof(Word) <= length; i += sizeof(Word)) {
        Word v;
        memcpy(&v, p + i, sizeof v);
        memcpy(at + i, &v, sizeof v);
        const Word x = v ^ (kLanes * '\n');
        feeds |= (x - kLanes) & ~x;
    }
    if (i < length) {
        // The last bytes, with the terminator's word read as ScanName read it.
        const unsigned rest = length - i;
        Word v = 0;
        if (WordInPage(p + i)) {
            v = LoadWord(p + i) & ((Word(1) << (8 * rest)) - 1);
        } else {
            for (unsigned k = 0; k < rest; ++k)
                v |= static_cast<Word>(p[i + k]) << (8 * k);
        }
        memcpy(at + i, &v, sizeof v);
        const Word x = v ^ (kLanes * '\n');
        feeds |= (x - kLanes) & ~x;
    }
    if (kLineFeedGrows && (feeds & kLaneTops))
        return AppendText(w, at, text);
    return at + length;
}

// One line: detail, tab, name, line end (the line format "%s\t%s\n").
// `at` is at most 3 bytes past the limit after each text, so the tab and
// the line end fit the slack.
inline char *AppendLine(ListWriter *w, char *at, const ComputerItem *item) {
    at = AppendText(w, at, item->detail);
    *at++ = '\t';
    at = AppendText(w, at, item->name);
    memcpy(at, kLineEnd, sizeof kLineEnd - 1);
    return at + sizeof kLineEnd - 1;
}

inline char *AppendMeasuredLine(ListWriter *w, char *at, const ComputerItem *item,
                                uint32_t nameLength) {
    at = AppendText(w, at, item->detail);
    *at++ = '\t';
    at = AppendMeasured(w, at, item->name, nameLength);
    memcpy(at, kLineEnd, sizeof kLineEnd - 1);
    return at + sizeof kLineEnd - 1;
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

    char smallChunk[kSmallChunkSize];
    char *chunk = static_cast<char *>(malloc(kChunkSize));
    const size_t chunkSize = chunk ? kChunkSize : sizeof smallChunk;
    if (!chunk)
        chunk = smallChunk;
    ListWriter writer = {stream, chunk, chunk, chunk + chunkSize - kChunkSlack, 0};
    char *at = writer.at;
    for (int i = 0; i < liveCount && !writer.error; ++i)
        at = AppendLine(&writer, at, liveItems[i]);

    LiveIndex index = {nullptr, nullptr, 0};
    const bool indexed = liveCount > 0 && replicaCount > 0 &&
                         BuildLiveIndex(&index, liveItems, liveCount);
    // With the index, each name is hashed one entry ahead, so that its
    // slot is on its way while the entry before it is looked up.
    NameKey next = indexed ? ScanName(replicaItems[0]->name) : NameKey{0, 0};
    for (int i = 0; i < replicaCount && !writer.error; ++i) {
        const char *name = replicaItems[i]->name;
        bool isLive;
        const NameKey key = next;
        if (indexed) {
            if (i + 1 < replicaCount) {
                next = ScanName(replicaItems[i + 1]->name);
                AskForSlot(index, next.hash);
            }
            isLive = IndexHoldsName(index, name, key);
        } else {
            isLive = ScanHoldsName(liveItems, liveCount, name);
        }
        if (!isLive)
            at = indexed ? AppendMeasuredLine(&writer, at, replicaItems[i], key.length)
                         : AppendLine(&writer, at, replicaItems[i]);
    }
    writer.at = at;
    WriteOut(&writer, static_cast<size_t>(writer.at - writer.chunk));
    *writeError = writer.error;

    free(index.tags);
    if (chunk != smallChunk)
        free(chunk);
    QelDeleteComputerList(&replica);
    QelFreeAndClear(reinterpret_cast<void **>(&live), 0);
    return 1;
}

// 1 only when every line reached the file: a full disk shows in the
// stream's error indicator, not always in what the writes return. The file
// is binary: the chunk holds the line ends as the disk must have them.
int WriteListFile(const char *path) {
    FILE *stream = OpenStream(path, "wb");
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
    // Bounded by the text's own limit, not by size: msvcrt takes the count
    // as an int and writes nothing for a size of 2^31 or more. The text
    // always fits in kUsageMinSize bytes, terminator included.
    _snprintf(buffer, kUsageMinSize, kUsageFormat, kResourceName, kResourceFileName,
              kDriverFileName);
    return 1;
}

int __cdecl QelResGetOriginal(int argc, char **argv) {
    if (argc < 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The mode word folds as names do, whatever locale the host has set.
    if (argc > 3 && !SameName(argv[3], kModeAll) && !SameName(argv[3], kModeActive)) {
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

    // GetTempFileNameA takes a folder of at most MAX_PATH - 14 characters,
    // so that the folder, a separator, the prefix, four hex digits, ".tmp"
    // and the terminator fit the path buffer. A longer folder is documented
    // to fail, but Wine writes the name past the buffer: so a longer one
    // fails here, before the call, with the value the system gives for it.
    constexpr size_t kMaxTempFolderLength = kPathSize - 14;
    constexpr size_t kTempNameLength = 1 + (sizeof kTempPrefix - 1) + 4 + (sizeof ".tmp" - 1);
    static_assert(kMaxTempFolderLength + kTempNameLength + 1 <= kPathSize,
                  "a folder of the longest accepted length leaves room for the file's name");
    static_assert(kMaxTempFolderLength == 246, "the documented limit, with MAX_PATH of 260");

    int written = 0;
    char tempPath[kPathSize];
    const bool folderFits = strnlen(argv[2], kMaxTempFolderLength + 1) <= kMaxTempFolderLength;
    if (!folderFits)
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    if (!folderFits || !GetTempFileNameA(argv[2], kTempPrefix, 0, tempPath)) {
        const DWORD error = GetLastError();
        QelLog(kSourceFile, __LINE__, error, kTempFileLogFormat, argv[2], kTempPrefix, 0,
               LOGGED_ADDRESS(tempPath));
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
