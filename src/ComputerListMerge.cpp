// The merge of the computer list: the index of the live names, the name
// hash, and the assembly of the lines in a large chunk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ComputerListMerge.h"
#include "NameHash.h"

namespace {

// The letter fold of SameName.
constexpr unsigned char FoldLetter(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
static_assert(FoldLetter('Q') == 'q' && FoldLetter('q') == 'q' && FoldLetter('@') == '@' &&
                  FoldLetter('[') == '[' && FoldLetter(0xC9) == 0xC9,
              "only A to Z fold");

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
// at random, so they are seldom in the cache when the lookup comes (one
// entry ahead is a tenth of the merge at a million replicated entries).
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

// The lines are gathered into a large chunk that reaches the sink in a
// few large pieces.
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
static_assert(kChunkSlack >= sizeof(Word) && kChunkSlack >= sizeof "\r\n", "slack fits a step");

struct ListWriter {
    const MergeOutput *out;
    char *chunk;
    char *at;    // the next free byte
    char *limit; // past it, the chunk is written out before the next step
    bool failed; // the sink refused a piece
};

// Hands `size` bytes from the chunk's start to the sink and moves the rest
// there. After a refused piece nothing more is handed out.
void WriteOut(ListWriter *w, size_t size) {
    if (size && !w->failed && !w->out->write(w->out->context, w->chunk, size))
        w->failed = true;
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

// Each loop below is built once for either line end: `CrLf` tells
// whether an LF grows to CR LF.
template <bool CrLf> inline char *PutLineEnd(char *at) {
    if (CrLf) {
        memcpy(at, "\r\n", 2);
        return at + 2;
    }
    *at = '\n';
    return at + 1;
}

// The lanes where a fast copy must stop and look: the terminator, and
// with CR LF every byte below 0x0B, which takes in the LF. Only the lowest
// mark is sure; a byte from 0x80 up is never marked for itself.
template <bool CrLf> inline Word StopLanes(Word v) {
    if (CrLf)
        return (v - kLanes * 0x0B) & ~v & kLaneTops;
    return ZeroLanes(v);
}

// Copies a text into the chunk at `at` in one pass, a word at a time, each
// LF as the line end; returns the end. On return `at` lies at most 3 bytes
// past the limit.
template <bool CrLf> char *AppendText(ListWriter *w, char *at, const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    char *const limit = w->limit;
    for (;;) {
        if (at > limit)
            at = MakeRoom(w, at);
        if (WordInPage(p)) {
            const Word v = LoadWord(p);
            memcpy(at, &v, sizeof v);
            const Word stops = StopLanes<CrLf>(v);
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
        if (CrLf && c == '\n')
            at = PutLineEnd<CrLf>(at);
        else
            *at++ = static_cast<char>(c);
    }
}

// One line: detail, tab, name, line end (the line format "%s\t%s\n").
// `at` is at most 3 bytes past the limit after each text, so the tab and
// the line end fit the slack.
template <bool CrLf> inline char *AppendLine(ListWriter *w, char *at, const ComputerItem *item) {
    at = AppendText<CrLf>(w, at, item->detail);
    *at++ = '\t';
    at = AppendText<CrLf>(w, at, item->name);
    return PutLineEnd<CrLf>(at);
}

// The same for a text whose length is known (a name that ScanName has
// measured): when the chunk has room for it, its words are copied with no
// check but one for an LF over all of them; a text with an LF, or one too
// long for the room left, takes the way above.
template <bool CrLf>
char *AppendMeasured(ListWriter *w, char *at, const char *text, uint32_t length) {
    if (at > w->limit || length > static_cast<size_t>(w->limit - at))
        return AppendText<CrLf>(w, at, text);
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
    if (CrLf && (feeds & kLaneTops))
        return AppendText<CrLf>(w, at, text);
    return at + length;
}

template <bool CrLf>
inline char *AppendMeasuredLine(ListWriter *w, char *at, const ComputerItem *item,
                                uint32_t nameLength) {
    at = AppendText<CrLf>(w, at, item->detail);
    *at++ = '\t';
    at = AppendMeasured<CrLf>(w, at, item->name, nameLength);
    return PutLineEnd<CrLf>(at);
}

// An entry's line in either form: a branch that goes the same way for
// every line, so that the loops copy with the line end as a constant.
inline char *AppendEntry(ListWriter *w, char *at, const ComputerItem *item, bool crLf) {
    return crLf ? AppendLine<true>(w, at, item) : AppendLine<false>(w, at, item);
}

inline char *AppendMeasuredEntry(ListWriter *w, char *at, const ComputerItem *item,
                                 uint32_t nameLength, bool crLf) {
    return crLf ? AppendMeasuredLine<true>(w, at, item, nameLength)
                : AppendMeasuredLine<false>(w, at, item, nameLength);
}

} // namespace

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

int MergeComputerLists(ComputerItem *const *live, int liveCount, ComputerItem *const *replica,
                       int replicaCount, const MergeOutput *out) {
    if (liveCount < 0)
        liveCount = 0;
    if (replicaCount < 0)
        replicaCount = 0;
    const bool crLf = out->lineEnd == kMergeCarriageReturnLineFeed;
    char smallChunk[kSmallChunkSize];
    char *chunk = static_cast<char *>(malloc(kChunkSize));
    const size_t chunkSize = chunk ? kChunkSize : sizeof smallChunk;
    if (!chunk)
        chunk = smallChunk;
    ListWriter writer = {out, chunk, chunk, chunk + chunkSize - kChunkSlack, false};
    char *at = writer.at;
    for (int i = 0; i < liveCount && !writer.failed; ++i)
        at = AppendEntry(&writer, at, live[i], crLf);

    LiveIndex index = {nullptr, nullptr, 0};
    const bool indexed =
        liveCount > 0 && replicaCount > 0 && BuildLiveIndex(&index, live, liveCount);
    // With the index, each name is hashed one entry ahead, so that its
    // slot is on its way while the entry before it is looked up.
    NameKey next = indexed ? ScanName(replica[0]->name) : NameKey{0, 0};
    for (int i = 0; i < replicaCount && !writer.failed; ++i) {
        const char *name = replica[i]->name;
        bool isLive;
        const NameKey key = next;
        if (indexed) {
            if (i + 1 < replicaCount) {
                next = ScanName(replica[i + 1]->name);
                AskForSlot(index, next.hash);
            }
            isLive = IndexHoldsName(index, name, key);
        } else {
            isLive = ScanHoldsName(live, liveCount, name);
        }
        if (!isLive)
            at = indexed ? AppendMeasuredEntry(&writer, at, replica[i], key.length, crLf)
                         : AppendEntry(&writer, at, replica[i], crLf);
    }
    writer.at = at;
    WriteOut(&writer, static_cast<size_t>(writer.at - writer.chunk));

    free(index.tags);
    if (chunk != smallChunk)
        free(chunk);
    return writer.failed ? 0 : 1;
}

// The merge stays apart from the system and the streams.
#if defined(_INC_STDIO) || defined(_STDIO_H) || defined(_WINDOWS_) || defined(_WINDOWS_H)
#error "the merge includes neither the system's nor the stream headers"
#endif
