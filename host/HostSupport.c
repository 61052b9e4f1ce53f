/* What the parts of qelhost share. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostSupport.h"

int SameWord(const char *a, const char *b) {
    return _stricmp(a, b) == 0;
}

/* Appends `text` to `out` (of `size` bytes, `*used` taken), cutting it
   short rather than overflowing. */
static void Append(char *out, size_t size, size_t *used, const char *text, size_t length) {
    if (*used + 1 >= size)
        return;
    if (length > size - 1 - *used)
        length = size - 1 - *used;
    memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
}

/* A system text read with its inserts left in (%1, %2!d!, ...), with
   each insert filled with `subject`, or, without a subject, cut out with
   the space beside it. The other escapes become what they stand for. */
static void FillInserts(const char *raw, const char *subject, char *out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (const char *p = raw; *p;) {
        if (p[0] != '%' || p[1] == '\0') {
            Append(out, size, &used, p, 1);
            ++p;
            continue;
        }
        const char escape = p[1];
        if (escape >= '1' && escape <= '9') {
            p += 2;
            if (*p >= '0' && *p <= '9')
                ++p;
            if (*p == '!') { /* a printf format for the insert: %1!d! */
                const char *end = strchr(p + 1, '!');
                p = end ? end + 1 : p + strlen(p);
            }
            if (subject) {
                Append(out, size, &used, subject, strlen(subject));
            } else if (used > 0 && out[used - 1] == ' ' && (*p == '\0' || strchr(" .,;:!?)", *p))) {
                out[--used] = '\0';
            } else if ((used == 0 || out[used - 1] == ' ') && *p == ' ') {
                ++p;
            }
            continue;
        }
        if (escape == '0')
            break; /* the text ends here, without a line end */
        p += 2;
        if (escape == 'n' || escape == 'r' || escape == 't')
            Append(out, size, &used, " ", 1);
        else
            Append(out, size, &used, &escape, 1); /* %% %. %! and the like */
    }
}

const char *SystemText(DWORD error, const char *subject, char *out, size_t size) {
    char raw[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                             error, 0, raw, sizeof raw, NULL);
    if (n == 0 || n >= sizeof raw) {
        snprintf(out, size, "(no system message)");
        return out;
    }
    raw[n] = '\0';
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r' || raw[n - 1] == ' '))
        raw[--n] = '\0';
    FillInserts(raw, subject, out, size);
    return out;
}

void PrintError(DWORD error, const char *subject) {
    char text[1024];
    fprintf(stderr, "error %lu: %s\n", (unsigned long)error,
            SystemText(error, subject, text, sizeof text));
}

void ExplainUnshownCharacters(const char *label, const char *path) {
    if (!strchr(path, '?'))
        return;
    fprintf(stderr,
            "qelhost: %s holds '?', which is what a character that the ANSI code page cannot "
            "show becomes in qelhost's arguments: the name may hold such characters; give its "
            "short name (dir /x shows it), or use a folder with an ANSI name\n",
            label);
}

void HostFolder(char *folder, size_t size) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    folder[0] = '\0';
    if (n == 0 || n >= sizeof path)
        return;
    char *end = strrchr(path, SEPARATOR);
    if (!end)
        return;
    *end = '\0';
    snprintf(folder, size, "%s", path);
}

char *FullPath(const char *given) {
    DWORD size = MAX_PATH;
    char *full = NULL;
    /* The needed size comes back when the buffer is too small; the
       current folder may change in between: ask until it fits. */
    for (;;) {
        char *grown = (char *)realloc(full, size);
        if (!grown) {
            free(full);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return NULL;
        }
        full = grown;
        const DWORD n = GetFullPathNameA(given, size, full, NULL);
        if (n == 0) {
            free(full);
            return strdup(given);
        }
        if (n < size)
            return full;
        size = n;
    }
}
