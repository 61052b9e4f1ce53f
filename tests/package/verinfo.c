/* verinfo FILE: prints the version resource of a DLL or EXE as the
   system reads it, one "Key=value" line each, the fixed file and
   product versions and file flags first; exit 1 when the file has none. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

/* The order here is the order of the output. A key that the file lacks is left out without an
   error. */
static const char *const kKeys[] = {
    "CompanyName",    "FileDescription",  "FileVersion",  "InternalName",
    "LegalCopyright", "OriginalFilename", "ProductName",  "ProductVersion",
    "Comments",       "SourceCommit",     "PrivateBuild",
};

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: verinfo FILE\n");
        return 2;
    }
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &handle);
    /* A size of 0 means there is no version resource to read. It leaves data null, and the test
       below then stops before GetFileVersionInfoA is given a null buffer. */
    void *data = size ? malloc(size) : NULL;
    if (!data || !GetFileVersionInfoA(argv[1], 0, size, data)) {
        fprintf(stderr, "verinfo: %s has no version resource (error %lu)\n", argv[1],
                (unsigned long)GetLastError());
        return 1;
    }
    /* VerQueryValueA hands back pointers into data, not copies, so data must stay allocated until
       the last value is printed. */
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* Each version is four 16-bit numbers packed in two DWORDs: an MS half of 0x00010002 prints as
       1.2. The mask drops flag bits that the file does not declare valid. */
    if (VerQueryValueA(data, "\\", (void **)&fixed, &length) && fixed && length >= sizeof *fixed)
        printf("Fixed=%u.%u.%u.%u type=%lu product=%u.%u.%u.%u flags=0x%lx\n",
               (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
               (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
               (unsigned long)fixed->dwFileType, (unsigned)HIWORD(fixed->dwProductVersionMS),
               (unsigned)LOWORD(fixed->dwProductVersionMS),
               (unsigned)HIWORD(fixed->dwProductVersionLS),
               (unsigned)LOWORD(fixed->dwProductVersionLS),
               (unsigned long)(fixed->dwFileFlags & fixed->dwFileFlagsMask));
    /* One entry of the translation table. The table may hold several; the strings are looked up
       under the first. */
    struct {
        WORD language, codePage;
    } *translation = NULL;
    if (!VerQueryValueA(data, "\\VarFileInfo\\Translation", (void **)&translation, &length) ||
        length < sizeof *translation) {
        fprintf(stderr, "verinfo: %s has no translation table\n", argv[1]);
        return 1;
    }
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
        char path[128];
        /* The string block is named by eight hex digits, so both numbers are padded to four:
           language 0x409 with code page 0x4b0 gives 040904b0. */
        snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                 translation->codePage, kKeys[i]);
        char *value = NULL;
        if (VerQueryValueA(data, path, (void **)&value, &length) && value)
            printf("%s=%s\n", kKeys[i], value);
    }
    free(data);
    return 0;
}
