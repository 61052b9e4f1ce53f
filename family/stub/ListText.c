#include "ListText.h"

#include <stdint.h>
#include <stdlib.h>

/* A list as it is handed out: the caller sees `list`; the texts are the
   stream's own text, split in place. */
typedef struct ParsedList {
    ComputerList list;
    char *text;
} ParsedList;

/* The rest of the stream in a malloc'd buffer with one spare byte, so the
   last line can be NUL-terminated in place. Null on failure. */
static char *ReadStream(FILE *stream, size_t *pLength) {
    size_t capacity = 65536;
    size_t length = 0;
    char *text = (char *)malloc(capacity);
    if (!text)
        return NULL;
    for (;;) {
        /* Doubling keeps a stream of any size linear in its length. */
        if (capacity - length < 2) {
            char *grown = capacity <= SIZE_MAX / 2 ? (char *)realloc(text, capacity * 2) : NULL;
            if (!grown) {
                free(text);
                return NULL;
            }
            text = grown;
            capacity *= 2;
        }
        size_t got = fread(text + length, 1, capacity - length - 1, stream);
        if (got == 0)
            break;
        length += got;
    }
    if (ferror(stream)) {
        free(text);
        return NULL;
    }
    *pLength = length;
    return text;
}

/* A list of the text's entries, or of their first half; owns `text` on
   success. */
static ParsedList *BuildList(char *text, size_t length, int half) {
    char *end = text + length;
    char *cursor = text;
    StubEntry e;
    size_t count = 0;
    while (StubNextEntry(&cursor, end, &e))
        ++count;
    if (half)
        count /= 2;
    if (count > (SIZE_MAX - sizeof(ParsedList)) / (sizeof(ComputerItem *) + sizeof(ComputerItem)) ||
        count > INT32_MAX)
        return NULL;

    ParsedList *parsed = (ParsedList *)malloc(
        sizeof(ParsedList) + count * (sizeof(ComputerItem *) + sizeof(ComputerItem)));
    if (!parsed)
        return NULL;
    ComputerItem **table = (ComputerItem **)(parsed + 1);
    ComputerItem *records = (ComputerItem *)(table + count);
    cursor = text;
    for (size_t i = 0; i < count; ++i) {
        StubNextEntry(&cursor, end, &e);
        /* Only bytes behind the cursor change: the tab and the line end. */
        e.name[e.nameLength] = '\0';
        e.detail[e.detailLength] = '\0';
        records[i].name = e.name;
        records[i].detail = e.detail;
        table[i] = &records[i];
    }
    parsed->list.dwHeader1 = 0;
    parsed->list.dwHeader2 = 0;
    parsed->list.items = table;
    parsed->list.count = (int32_t)count;
    parsed->text = text;
    return parsed;
}

ComputerList *StubReadList(FILE *stream, int half) {
    size_t length;
    char *text = ReadStream(stream, &length);
    if (!text)
        return NULL;
    ParsedList *parsed = BuildList(text, length, half);
    if (!parsed) {
        free(text);
        return NULL;
    }
    return &parsed->list;
}

void StubFreeList(ComputerList *list) {
    if (!list)
        return;
    /* `list` is the first member of the record StubReadList allocated. */
    ParsedList *parsed = (ParsedList *)list;
    free(parsed->text);
    free(parsed);
}

int StubNextEntry(char **pCursor, char *end, StubEntry *pEntry) {
    char *p = *pCursor;
    /* Empty lines, including the LF of a CR LF pair, hold no entry. */
    while (p < end && (*p == '\n' || *p == '\r'))
        ++p;
    if (p == end) {
        *pCursor = p;
        return 0;
    }
    char *start = p;
    char *lastTab = NULL;
    while (p < end && *p != '\n' && *p != '\r') {
        if (*p == '\t')
            lastTab = p;
        ++p;
    }
    if (lastTab) {
        pEntry->detail = start;
        pEntry->detailLength = (size_t)(lastTab - start);
        pEntry->name = lastTab + 1;
        pEntry->nameLength = (size_t)(p - (lastTab + 1));
    } else {
        pEntry->name = start;
        pEntry->nameLength = (size_t)(p - start);
        pEntry->detail = p;
        pEntry->detailLength = 0;
    }
    *pCursor = p < end ? p + 1 : p;
    return 1;
}
