/* The family's list texts: their line rules, and a whole stream read into
   a computer list. Standard C only, so that the parse is fuzzed natively
   as well (tests/fuzz/ParserFuzz.cpp). */
#ifndef LISTTEXT_H
#define LISTTEXT_H

#include <stddef.h>
#include <stdio.h>

#include "QelRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a list text. A line is ended by LF, CR or the end of the
   text; empty lines hold no entry. The name is the text after the line's
   last tab, the detail the text before it; a line without a tab is a name
   with an empty detail (detailLength 0, detail pointing at the name's end). */
typedef struct StubEntry {
    char *detail;
    size_t detailLength;
    char *name;
    size_t nameLength;
} StubEntry;

/* The next entry from *pCursor (below `end`); advances *pCursor past the
   entry's line end. 0 when no entry is left. */
int StubNextEntry(char **pCursor, char *end, StubEntry *pEntry);

/* The rest of the stream as a list of its entries, or of their first half
   when `half` is set; the texts are the stream's own text, split in
   place. Null on failure. Released by StubFreeList. */
ComputerList *StubReadList(FILE *stream, int half);
void StubFreeList(ComputerList *list);

#ifdef __cplusplus
}
#endif

#endif
