// The driver's name hash, and the reading of texts a word at a time that
// it and the driver's copying share. A header of its own so that the
// tests hash names with the very code the driver runs (the names of their
// tables that must collide, or hash to 0). Compiler built-ins only, no
// system headers. Everything here has internal linkage, as the rest of
// the driver has: each file that includes it has its own copy, which the
// compiler inlines where it sees fit.
#pragma once

#include <stdint.h>

namespace {

// Texts are read four bytes at a time (SWAR: the bytes of a word are
// lanes). A word that holds the text's terminator may hold bytes after
// it; it is read only when all four bytes lie in the same page as the
// first, so the read cannot touch memory that is not mapped, and those
// bytes are masked off. Address checkers would still see a read past the
// text, so they leave this one read alone.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lane 0 is the first byte");
#if defined(__SANITIZE_ADDRESS__) || defined(__clang__)
#define READS_PAST_THE_TEXT __attribute__((no_sanitize("address")))
#else
#define READS_PAST_THE_TEXT
#endif

typedef uint32_t Word;
constexpr Word kLanes = 0x01010101u;
constexpr Word kLaneTops = 0x80808080u;
constexpr uintptr_t kPageSize = 4096; // the smallest page of the platforms

inline bool WordInPage(const unsigned char *p) {
    return (reinterpret_cast<uintptr_t>(p) & (kPageSize - 1)) <= kPageSize - sizeof(Word);
}

READS_PAST_THE_TEXT inline Word LoadWord(const unsigned char *p) {
    Word w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
}

// The top bit of each lane that is zero. Lanes after the first zero one
// may be marked wrongly; the lowest mark is always right.
constexpr Word ZeroLanes(Word w) {
    return (w - kLanes) & ~w & kLaneTops;
}

// The hash's view of a word: every lane with its 0x20 bit set. Names
// that are the same with A to Z folded give the same words; a few other
// bytes pair up as well ('@' and '`', '-' and CR), which costs at most a
// compare, never a wrong match.
constexpr Word HashLanes(Word w) {
    return w | (kLanes * 0x20);
}
static_assert(HashLanes(0x5A41405Bu) == 0x7A61607Bu && HashLanes(0x7A613039u) == 0x7A613039u,
              "A to Z meet a to z");

inline unsigned FirstMarkedLane(Word marks) {
    return static_cast<unsigned>(__builtin_ctz(marks)) / 8;
}

struct NameKey {
    uint32_t hash;
    uint32_t length;
};

// One word into the hash: a multiplication spreads its bits upwards, the
// shift brings the high ones back down for the next word.
inline uint32_t MixWord(uint32_t h, Word v) {
    h = (h ^ v) * 0x9E3779B1u;
    return h ^ (h >> 15);
}

// The hash of the folded name and its length, in one pass over it.
NameKey ScanName(const char *name) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    uint32_t h = 0x811C9DC5u;
    for (;;) {
        Word w = 0;
        if (WordInPage(p)) {
            w = LoadWord(p);
        } else {
            for (unsigned i = 0; i < sizeof w && p[i]; ++i)
                w |= static_cast<Word>(p[i]) << (8 * i);
        }
        const Word zeros = ZeroLanes(w);
        if (zeros) {
            // The mask of the lanes before the NUL comes from the NUL's
            // lane number alone, not from the bytes after it, so that a
            // checker of uninitialised memory sees a hash of known bytes.
            const unsigned lane = FirstMarkedLane(zeros);
            const Word before = (Word(1) << (8 * lane)) - 1;
            h = MixWord(h, HashLanes(w) & before);
            const uint32_t length =
                static_cast<uint32_t>(p + lane - reinterpret_cast<const unsigned char *>(name));
            h ^= length;
            h ^= h >> 16; // final avalanche, so that the low bits pick the slot
            h *= 0x85EBCA6Bu;
            h ^= h >> 13;
            h *= 0xC2B2AE35u;
            h ^= h >> 16;
            return {h, length};
        }
        h = MixWord(h, HashLanes(w));
        p += sizeof w;
    }
}

} // namespace
