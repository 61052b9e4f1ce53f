// The driver's merge with a sink that counts line ends instead of writing
// them, so that the counts are those of the list a request writes.
#include <string.h>

#include "ComputerListMerge.h"
#include "ListCount.h"

namespace {

int CountLineEnds(void *context, const char *bytes, size_t size) {
    unsigned long long *lines = static_cast<unsigned long long *>(context);
    const char *end = bytes + size;
    for (const char *p = bytes;
         (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
        ++*lines;
    return 1;
}

unsigned long long MergedLines(const ComputerList *live, const ComputerList *replica) {
    unsigned long long lines = 0;
    // Each line ends in one LF in either line end.
    const MergeOutput out = {kMergeLineFeed, CountLineEnds, &lines};
    MergeComputerLists(live ? live->items : nullptr, live ? live->count : 0,
                       replica ? replica->items : nullptr, replica ? replica->count : 0, &out);
    return lines;
}

} // namespace

extern "C" void CountListLines(const ComputerList *live, const ComputerList *replica,
                               ListLines *lines) {
    lines->live = MergedLines(live, nullptr);
    lines->replicated = MergedLines(live, replica) - lines->live;
}
