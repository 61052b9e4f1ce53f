/* What qelhost reads from a Windows image file without loading it: the
   machine it was built for and the DLLs its import table names, for
   32-bit (PE32) and 64-bit (PE32+) images alike. Plain file reads, so it
   works for any file, loadable here or not. */
#ifndef QELHOST_PEIMAGE_H
#define QELHOST_PEIMAGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* IMAGE_FILE_MACHINE_* values of the images qelhost tells apart. */
#define PE_MACHINE_I386 0x014Cu
#define PE_MACHINE_AMD64 0x8664u
#define PE_MACHINE_ARM64 0xAA64u

/* More than any driver imports; the rest of a longer table is dropped. */
#define PE_MAX_IMPORTS 64
#define PE_MAX_NAME 128

typedef struct PeImage {
    unsigned machine;     /* IMAGE_FILE_MACHINE_*, from the file header */
    int is64;             /* 1: PE32+ optional header, 0: PE32 */
    int importCount;      /* names in `imports` */
    int importsTruncated; /* 1: the table named more than PE_MAX_IMPORTS */
    char imports[PE_MAX_IMPORTS][PE_MAX_NAME];
} PeImage;

/* Results of PeRead. */
typedef enum PeResult {
    PE_OK = 0,
    PE_CANNOT_OPEN, /* fopen failed */
    PE_NOT_PE,      /* no MZ and PE signatures: not a Windows image */
    PE_DAMAGED,     /* the headers or the import table point outside the file */
} PeResult;

/* Reads the headers and the import table of the file at `path` into
   `image` (zeroed first). The machine is filled for PE_DAMAGED too when
   the file header was readable. */
PeResult PeRead(const char *path, PeImage *image);

/* Names read from an image: one after the other, each with its NUL, in
   one malloc'd block; released with PeFreeNames. */
typedef struct PeNames {
    char *text;
    size_t size;  /* bytes of `text` in use */
    size_t count; /* names in it */
} PeNames;

/* The functions the image at `path` imports from the DLL `dll` (its name
   in any letter case): each by its name, or "#N" for one imported by
   ordinal N. None when it imports nothing from `dll`. */
PeResult PeReadImportedFunctions(const char *path, const char *dll, PeNames *names);

/* What the image at `path` exports: the names of its export table, and
   "#N" for each ordinal N that has an address. */
PeResult PeReadExports(const char *path, PeNames *names);

/* Whether `name` is among `names`, letter case counted, as
   GetProcAddress counts it. */
int PeHasName(const PeNames *names, const char *name);

void PeFreeNames(PeNames *names);

/* "32-bit x86", "64-bit x64", "64-bit ARM", or "machine 0x...." in
   `buffer` for others. */
const char *PeMachineName(unsigned machine, char *buffer, unsigned size);

#ifdef __cplusplus
}
#endif

#endif
