/* What qelhost tells after a failed get-original request. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RequestDiagnosis.h"

/* One argument of a failed request as it arrived, and, when it holds a
   double quote, how that came about: a backslash before a closing quote
   makes the quote part of the text ("C:\tmp\" arrives as C:\tmp"). */
static void EchoArgument(const char *label, const char *value, const char *note) {
    fprintf(stderr, "qelhost:   %-10s '%s'%s\n", label, value, note);
}

static void ExplainQuote(const char *label, const char *value) {
    const size_t length = strlen(value);
    const char *quote = strchr(value, '"');
    if (!quote)
        return;
    if (length > 1 && quote == value + length - 1) {
        const int base = (int)(length - 1);
        fprintf(stderr,
                "qelhost: %s ends with a double quote: typed as \"%.*s\\\" the backslash before "
                "the closing quote kept the quote; type \"%.*s\" or \"%.*s\\\\\"\n",
                label, base, value, base, value, base, value);
    } else {
        fprintf(stderr,
                "qelhost: %s holds a double quote: a backslash before a quote keeps the quote "
                "in the text; double such a backslash or drop it\n",
                label);
    }
}

void EchoRequest(const char *response, int toStdout, const char *tempFolder, const char *mode) {
    fprintf(stderr, "qelhost: the request's arguments, as qelhost received them:\n");
    EchoArgument("RESPONSE", response, toStdout ? " (standard output)" : "");
    EchoArgument("TEMPFOLDER", tempFolder, "");
    if (mode)
        EchoArgument("MODE", mode, "");
    ExplainQuote("RESPONSE", response);
    ExplainQuote("TEMPFOLDER", tempFolder);
    if (mode)
        ExplainQuote("MODE", mode);
}

void ExplainInvalidParameter(const char *usage) {
    if (!usage)
        return;
    fprintf(stderr, "qelhost: the driver refused these arguments; its usage text says:\n");
    for (const char *line = usage; *line;) {
        size_t length = strcspn(line, "\n");
        const char *next = line + length + (line[length] == '\n');
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (length > 0)
            fprintf(stderr, "qelhost:   %.*s\n", (int)length, line);
        line = next;
    }
}

/* The longest temporary folder the driver passes to GetTempFileNameA:
   MAX_PATH - 14 characters, as that call documents. */
#define MAX_TEMP_FOLDER_LENGTH (MAX_PATH - 14)

static int CompareNames(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

void ListFolder(const char *folder, NameList *list) {
    list->names = NULL;
    list->count = 0;
    /* An empty folder text names the current folder, not the root. */
    const char *named = folder[0] ? folder : ".";
    char *pattern = (char *)malloc(strlen(named) + 3);
    if (!pattern)
        return;
    sprintf(pattern, "%s%c*", named, SEPARATOR);
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    free(pattern);
    if (search == INVALID_HANDLE_VALUE)
        return;
    size_t capacity = 0;
    do {
        if (strcmp(data.cFileName, ".") == 0 || strcmp(data.cFileName, "..") == 0)
            continue;
        if (list->count == capacity) {
            capacity = capacity ? 2 * capacity : 64;
            char **grown = (char **)realloc(list->names, capacity * sizeof *grown);
            if (!grown)
                break;
            list->names = grown;
        }
        if (!(list->names[list->count] = strdup(data.cFileName)))
            break;
        ++list->count;
    } while (FindNextFileA(search, &data));
    FindClose(search);
    if (list->count)
        qsort(list->names, list->count, sizeof *list->names, CompareNames);
}

void FreeNames(NameList *list) {
    for (size_t i = 0; i < list->count; ++i)
        free(list->names[i]);
    free(list->names);
}

/* Whether `path` names the same file as `folder` and `name` together;
   both by their full paths. */
static int IsFileIn(const char *path, const char *folder, const char *name) {
    if (!path)
        return 0;
    char *joined = (char *)malloc(strlen(folder) + strlen(name) + 2);
    if (!joined)
        return 0;
    sprintf(joined, "%s%c%s", folder[0] ? folder : ".", SEPARATOR, name);
    char *a = FullPath(joined);
    char *b = FullPath(path);
    const int same = a && b && _stricmp(a, b) == 0;
    free(b);
    free(a);
    free(joined);
    return same;
}

/* Whether `after` holds a name that `before` does not, other than that of
   the file `response` (null: none), which the driver opens first. */
static int HasNewName(const NameList *before, const NameList *after, const char *folder,
                      const char *response) {
    for (size_t i = 0; i < after->count; ++i)
        if ((!before->count || !bsearch(&after->names[i], before->names, before->count,
                                        sizeof *before->names, CompareNames)) &&
            !IsFileIn(response, folder, after->names[i]))
            return 1;
    return 0;
}

void ExplainResponse(const char *response, int toStdout) {
    if (toStdout)
        return;
    const char *cannot = "the driver cannot open it as its response file";
    if (!response[0]) {
        fprintf(stderr,
                "qelhost: RESPONSE is empty: %s; give a file name, or - for standard "
                "output\n",
                cannot);
        return;
    }
    const DWORD attributes = GetFileAttributesA(response);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            fprintf(stderr, "qelhost: RESPONSE is a folder: %s\n", cannot);
        return;
    }
    /* Its folder, by the full path the system forms. */
    char *full = FullPath(response);
    char *end = full ? strrchr(full, SEPARATOR) : NULL;
    if (!end || end == full || end[-1] == ':') {
        free(full);
        return;
    }
    *end = '\0';
    const DWORD folder = GetFileAttributesA(full);
    free(full);
    if (folder == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "qelhost: RESPONSE is in a folder that does not exist: the driver "
                        "cannot create its response file there\n");
        ExplainUnshownCharacters("RESPONSE", response);
    } else if (!(folder & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "qelhost: RESPONSE is in a file, not a folder: the driver cannot create "
                        "its response file there\n");
    }
}

/* How many of the 65535 names that GetTempFileNameA gives the driver's
   temporary files are taken in `names`: "JOX", one to four hex digits
   (Windows writes four), ".tmp", any letter case. */
static unsigned long TakenTempNames(const NameList *names) {
    static unsigned char taken[0x10000 / 8];
    memset(taken, 0, sizeof taken);
    unsigned long count = 0;
    const size_t prefix = sizeof DRIVER_TEMP_PREFIX - 1;
    for (size_t i = 0; i < names->count; ++i) {
        const char *name = names->names[i];
        const size_t length = strlen(name);
        if (length < prefix + 5 || length > prefix + 8 ||
            _strnicmp(name, DRIVER_TEMP_PREFIX, prefix) != 0 ||
            _stricmp(name + length - 4, ".tmp") != 0)
            continue;
        const size_t digits = length - 4 - prefix;
        if (strspn(name + prefix, "0123456789abcdefABCDEF") < digits)
            continue;
        const unsigned long value = strtoul(name + prefix, NULL, 16);
        if (value == 0 || (taken[value / 8] & (1u << (value % 8))))
            continue;
        taken[value / 8] |= (unsigned char)(1u << (value % 8));
        ++count;
    }
    return count;
}

/* After a failed request: by a driver's contract a temporary file that
   cannot be created leaves no new file in TEMPFOLDER and no response
   line (an empty response file, or nothing on standard output). Then
   TEMPFOLDER is named, with what qelhost sees wrong with it. A failure
   without a reason (0) is the driver's own fault, and nothing is said. */
void ExplainTempFolder(DWORD error, const char *tempFolder, int toStdout, const char *response,
                       const NameList *before) {
    if (error == 0)
        return;
    if (!toStdout) {
        FILE *file = fopen(response, "rb");
        const int empty = file && fgetc(file) == EOF;
        if (file)
            fclose(file);
        if (!empty)
            return; /* not opened, or the lines were written */
    }
    NameList after;
    ListFolder(tempFolder, &after);
    const int made = HasNewName(before, &after, tempFolder, toStdout ? NULL : response);
    FreeNames(&after);
    if (made)
        return;
    const char *there = "the driver cannot create its temporary file there";
    const size_t length = strlen(tempFolder);
    const DWORD attributes = GetFileAttributesA(tempFolder);
    if (length > MAX_TEMP_FOLDER_LENGTH)
        fprintf(stderr,
                "qelhost: TEMPFOLDER has %lu characters, more than the %d a temporary folder "
                "may have: %s\n",
                (unsigned long)length, MAX_TEMP_FOLDER_LENGTH, there);
    else if (attributes == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "qelhost: TEMPFOLDER does not exist: %s\n", there);
        ExplainUnshownCharacters("TEMPFOLDER", tempFolder);
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        fprintf(stderr, "qelhost: TEMPFOLDER is not a folder: %s\n", there);
    else if (error == ERROR_FILE_EXISTS && TakenTempNames(before) > 0)
        fprintf(stderr,
                "qelhost: TEMPFOLDER holds %lu of the 65535 names the driver may give its "
                "temporary file, " DRIVER_TEMP_PREFIX "1.tmp to " DRIVER_TEMP_PREFIX "ffff.tmp: "
                "%s; remove the files the host has used\n",
                TakenTempNames(before), there);
    else if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
        fprintf(stderr,
                "qelhost: TEMPFOLDER cannot be written, a read-only disk or a folder where no "
                "file may be created: %s\n",
                there);
    else
        fprintf(stderr, "qelhost: the driver made no temporary file in TEMPFOLDER and wrote no "
                        "response line: it could not create its temporary file there\n");
}
