// The merge of the computer list: every live entry, then every replicated
// entry whose name is not live, as the lines "detail<TAB>name" and the
// line end, handed to a sink in large pieces. No system or stream headers:
// the caller owns the file, the stream and the reasons of a failed write.
#pragma once

#include <stddef.h>

#include "QelRecords.h"

// How a line, and an LF inside a text, ends in the bytes handed out: the
// bytes a text stream of the platform would have put on disk.
enum MergeLineEnd {
    kMergeLineFeed,               // LF as it is
    kMergeCarriageReturnLineFeed, // every LF as CR LF
};

// Takes `size` bytes (never 0); 1 when they were all taken. After a 0
// nothing more is handed to it.
typedef int (*MergeSink)(void *context, const char *bytes, size_t size);

struct MergeOutput {
    MergeLineEnd lineEnd;
    MergeSink write;
    void *context;
};

// The merged list of `live` and `replica` (tables of `liveCount` and
// `replicaCount` entries; a count of 0 or less is no entries) to
// out->write. Every piece but the last is a whole multiple of 4096 bytes.
// 1 when every byte was taken; 0 when the sink refused some, which stops
// the merge. Names match as SameName matches them.
int MergeComputerLists(ComputerItem *const *live, int liveCount, ComputerItem *const *replica,
                       int replicaCount, const MergeOutput *out);

// Names match as whole texts with the letters A to Z folded and nothing
// else, whatever locale the host has set.
bool SameName(const char *a, const char *b);
