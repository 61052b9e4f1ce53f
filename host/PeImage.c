/* The machine and the import table of a Windows image, read from the file
   with bounds checks at every step: the file may be anything a user
   names. */
#include "PeImage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Header sizes and offsets of the PE format. */
enum {
    kDosHeaderSize = 64,
    kDosNewHeaderOffset = 0x3C, /* e_lfanew */
    kFileHeaderSize = 20,
    kSectionHeaderSize = 40,
    kImportDescriptorSize = 20,
    kExportDirectory = 0,
    kImportDirectory = 1,
    kExportDirectorySize = 40,
    kOptionalMagic32 = 0x10B,
    kOptionalMagic64 = 0x20B,
    /* Where NumberOfRvaAndSizes sits in each optional header; the data
       directories follow it. */
    kRvaCountOffset32 = 92,
    kRvaCountOffset64 = 108,
    kMaxSections = 96,
    /* An import table longer than this is not a real one. */
    kMaxDescriptors = 4096,
    /* More functions than a real table imports or exports. */
    kMaxFunctions = 65536,
    /* Room for a long (decorated) function name. */
    kMaxFunctionName = 1024,
};

static unsigned Read16(const unsigned char *p) {
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

static unsigned long Read32(const unsigned char *p) {
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
           (unsigned long)p[3] << 24;
}

typedef struct ImageFile {
    FILE *file;
    unsigned long size;
} ImageFile;

/* `count` bytes at `offset`, all inside the file. */
static int ReadAt(const ImageFile *image, unsigned long offset, void *buffer, unsigned long count) {
    if (offset > image->size || count > image->size - offset)
        return 0;
    if (fseek(image->file, (long)offset, SEEK_SET) != 0)
        return 0;
    return fread(buffer, 1, count, image->file) == count;
}

typedef struct Section {
    unsigned long virtualAddress, virtualSize, rawSize, rawOffset;
} Section;

/* The file offset of `rva`, with at least one byte of the section's file
   data there; 0 if no section holds it. */
static int RvaToOffset(const Section *sections, unsigned count, unsigned long rva,
                       unsigned long *offset) {
    for (unsigned i = 0; i < count; ++i) {
        const Section *s = &sections[i];
        unsigned long extent = s->virtualSize > s->rawSize ? s->virtualSize : s->rawSize;
        if (rva >= s->virtualAddress && rva - s->virtualAddress < extent) {
            unsigned long into = rva - s->virtualAddress;
            if (into >= s->rawSize)
                return 0; /* in memory only: nothing in the file */
            *offset = s->rawOffset + into;
            return 1;
        }
    }
    return 0;
}

/* A NUL-terminated text of at most `size` bytes with its NUL at `offset`;
   0 if it is empty, longer or runs off the file. */
static int ReadText(const ImageFile *image, unsigned long offset, char *text, unsigned long size) {
    if (offset >= image->size)
        return 0;
    unsigned long count = size;
    if (count > image->size - offset)
        count = image->size - offset;
    if (!ReadAt(image, offset, text, count))
        return 0;
    const char *end = memchr(text, '\0', count);
    return end && end != text;
}

/* What the headers say: the machine, the data directories qelhost reads
   and the section table. */
typedef struct Headers {
    unsigned machine;
    int is64;
    unsigned long exportRva, exportSize;
    unsigned long importRva;
    unsigned sectionCount;
    Section sections[kMaxSections];
} Headers;

/* PE_OK with `h` filled; the machine is filled for PE_DAMAGED too when
   the file header was readable. The sections are read only when a
   directory is present. */
static PeResult ReadHeaders(const ImageFile *file, Headers *h) {
    memset(h, 0, sizeof *h);
    unsigned char dos[kDosHeaderSize];
    if (!ReadAt(file, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return PE_NOT_PE;
    const unsigned long peOffset = Read32(dos + kDosNewHeaderOffset);
    unsigned char header[4 + kFileHeaderSize];
    if (!ReadAt(file, peOffset, header, sizeof header) || memcmp(header, "PE\0\0", 4) != 0)
        return PE_NOT_PE;
    h->machine = Read16(header + 4);
    const unsigned sectionCount = Read16(header + 6);
    const unsigned optionalSize = Read16(header + 20);

    /* Room for both standard sizes (224 and 240 bytes); a longer header is
       read as far as its data directories go. */
    unsigned char optional[256];
    const unsigned known = optionalSize < sizeof optional ? optionalSize : sizeof optional;
    if (known < 2 || !ReadAt(file, peOffset + sizeof header, optional, known))
        return PE_DAMAGED;
    const unsigned magic = Read16(optional);
    unsigned rvaCountOffset;
    if (magic == kOptionalMagic32)
        rvaCountOffset = kRvaCountOffset32;
    else if (magic == kOptionalMagic64)
        rvaCountOffset = kRvaCountOffset64;
    else
        return PE_DAMAGED;
    h->is64 = magic == kOptionalMagic64;
    if (rvaCountOffset + 4 > known)
        return PE_DAMAGED;
    const unsigned long rvaCount = Read32(optional + rvaCountOffset);
    const unsigned exportOffset = rvaCountOffset + 4 + 8 * kExportDirectory;
    if (rvaCount > kExportDirectory && exportOffset + 8 <= known) {
        h->exportRva = Read32(optional + exportOffset);
        h->exportSize = Read32(optional + exportOffset + 4);
    }
    const unsigned importOffset = rvaCountOffset + 4 + 8 * kImportDirectory;
    if (rvaCount > kImportDirectory && importOffset + 8 <= known)
        h->importRva = Read32(optional + importOffset);
    if (h->exportRva == 0 && h->importRva == 0)
        return PE_OK; /* nothing to find in the sections */

    if (sectionCount == 0 || sectionCount > kMaxSections)
        return PE_DAMAGED;
    const unsigned long sectionTable = peOffset + sizeof header + optionalSize;
    for (unsigned i = 0; i < sectionCount; ++i) {
        unsigned char raw[kSectionHeaderSize];
        if (!ReadAt(file, sectionTable + (unsigned long)i * kSectionHeaderSize, raw, sizeof raw))
            return PE_DAMAGED;
        h->sections[i].virtualSize = Read32(raw + 8);
        h->sections[i].virtualAddress = Read32(raw + 12);
        h->sections[i].rawSize = Read32(raw + 16);
        h->sections[i].rawOffset = Read32(raw + 20);
    }
    h->sectionCount = sectionCount;
    return PE_OK;
}

/* Calls `each` for every import descriptor, with the DLL's name and the
   descriptor's raw bytes, until it gives 0; PE_DAMAGED for a table that
   runs off the file or a name that cannot be read. */
typedef int (*DescriptorFn)(const char *name, const unsigned char *raw, void *context);

static PeResult WalkDescriptors(const ImageFile *file, const Headers *h, DescriptorFn each,
                                void *context) {
    if (h->importRva == 0)
        return PE_OK; /* no import directory: a DLL that imports nothing */
    unsigned long descriptor;
    if (!RvaToOffset(h->sections, h->sectionCount, h->importRva, &descriptor))
        return PE_DAMAGED;
    for (unsigned n = 0;; ++n) {
        unsigned char raw[kImportDescriptorSize];
        if (n == kMaxDescriptors ||
            !ReadAt(file, descriptor + (unsigned long)n * kImportDescriptorSize, raw, sizeof raw))
            return PE_DAMAGED;
        const unsigned long nameRva = Read32(raw + 12);
        if (nameRva == 0 && Read32(raw + 16) == 0)
            return PE_OK; /* the all-zero entry that ends the table */
        unsigned long nameOffset;
        char name[PE_MAX_NAME];
        if (!RvaToOffset(h->sections, h->sectionCount, nameRva, &nameOffset) ||
            !ReadText(file, nameOffset, name, sizeof name))
            return PE_DAMAGED;
        if (!each(name, raw, context))
            return PE_OK;
    }
}

static int CollectImport(const char *name, const unsigned char *raw, void *context) {
    (void)raw;
    PeImage *image = (PeImage *)context;
    if (image->importCount == PE_MAX_IMPORTS) {
        image->importsTruncated = 1;
        return 1;
    }
    memcpy(image->imports[image->importCount++], name, strlen(name) + 1);
    return 1;
}

static PeResult ReadImage(const ImageFile *file, PeImage *image) {
    static Headers h;
    const PeResult result = ReadHeaders(file, &h);
    image->machine = h.machine;
    image->is64 = h.is64;
    if (result != PE_OK)
        return result;
    return WalkDescriptors(file, &h, CollectImport, image);
}

/* Names one after the other, each with its NUL, grown as needed. */
static int AddName(PeNames *names, const char *name, size_t *capacity) {
    const size_t length = strlen(name) + 1;
    if (names->size + length > *capacity) {
        size_t grown = *capacity ? *capacity * 2 : 1024;
        while (grown < names->size + length)
            grown *= 2;
        char *text = (char *)realloc(names->text, grown);
        if (!text)
            return 0;
        names->text = text;
        *capacity = grown;
    }
    memcpy(names->text + names->size, name, length);
    names->size += length;
    ++names->count;
    return 1;
}

/* An ordinal as a name: "#N". */
static void OrdinalName(unsigned long ordinal, char *name, size_t size) {
    snprintf(name, size, "#%lu", ordinal);
}

typedef struct ImportedFrom {
    const ImageFile *file;
    const Headers *h;
    const char *dll;
    PeNames *names;
    size_t capacity;
    PeResult result;
} ImportedFrom;

/* The functions of one descriptor: its lookup table (or, without one,
   its address table), entries of 4 or 8 bytes up to a zero one. */
static int CollectFunctions(const char *name, const unsigned char *raw, void *context) {
    ImportedFrom *from = (ImportedFrom *)context;
    if (_stricmp(name, from->dll) != 0)
        return 1;
    unsigned long table = Read32(raw);
    if (table == 0)
        table = Read32(raw + 16);
    unsigned long offset;
    if (!RvaToOffset(from->h->sections, from->h->sectionCount, table, &offset)) {
        from->result = PE_DAMAGED;
        return 0;
    }
    const unsigned entrySize = from->h->is64 ? 8 : 4;
    for (unsigned long n = 0;; ++n) {
        unsigned char entry[8];
        if (n == kMaxFunctions || !ReadAt(from->file, offset + n * entrySize, entry, entrySize)) {
            from->result = PE_DAMAGED;
            return 0;
        }
        const unsigned long low = Read32(entry);
        const unsigned long high = entrySize == 8 ? Read32(entry + 4) : 0;
        const int byOrdinal =
            entrySize == 8 ? (high & 0x80000000ul) != 0 : (low & 0x80000000ul) != 0;
        if (low == 0 && high == 0)
            return 1;
        char function[kMaxFunctionName];
        unsigned long hintOffset;
        if (byOrdinal) {
            OrdinalName(low & 0xFFFFu, function, sizeof function);
        } else if (!RvaToOffset(from->h->sections, from->h->sectionCount, low & 0x7FFFFFFFul,
                                &hintOffset) ||
                   !ReadText(from->file, hintOffset + 2, function, sizeof function)) {
            from->result = PE_DAMAGED;
            return 0;
        }
        if (!AddName(from->names, function, &from->capacity)) {
            from->result = PE_DAMAGED;
            return 0;
        }
    }
}

/* Opens the file for the readers below. */
static PeResult OpenImage(const char *path, ImageFile *file) {
    file->file = fopen(path, "rb");
    file->size = 0;
    if (!file->file)
        return PE_CANNOT_OPEN;
    long size;
    if (fseek(file->file, 0, SEEK_END) != 0 || (size = ftell(file->file)) < 0) {
        fclose(file->file);
        return PE_NOT_PE;
    }
    file->size = (unsigned long)size;
    return PE_OK;
}

/* Opens `path`, reads its headers and hands both to `read`; the file is
   closed on every path. */
typedef PeResult (*HeadersReader)(const ImageFile *file, const Headers *h, void *context);
static PeResult ReadWithHeaders(const char *path, HeadersReader read, void *context) {
    ImageFile file;
    PeResult result = OpenImage(path, &file);
    if (result != PE_OK)
        return result;
    static Headers h;
    result = ReadHeaders(&file, &h);
    if (result == PE_OK)
        result = read(&file, &h, context);
    fclose(file.file);
    return result;
}

static PeResult ReadImportedFunctions(const ImageFile *file, const Headers *h, void *context) {
    ImportedFrom *from = (ImportedFrom *)context;
    from->file = file;
    from->h = h;
    const PeResult result = WalkDescriptors(file, h, CollectFunctions, from);
    return result == PE_OK ? from->result : result;
}

PeResult PeReadImportedFunctions(const char *path, const char *dll, PeNames *names) {
    memset(names, 0, sizeof *names);
    ImportedFrom from = {NULL, NULL, dll, names, 0, PE_OK};
    const PeResult result = ReadWithHeaders(path, ReadImportedFunctions, &from);
    if (result != PE_OK)
        PeFreeNames(names);
    return result;
}

static PeResult ReadExports(const ImageFile *file, const Headers *h, void *context) {
    PeNames *names = (PeNames *)context;
    size_t capacity = 0;
    if (h->exportRva == 0)
        return PE_OK;
    unsigned long offset;
    unsigned char dir[kExportDirectorySize];
    if (!RvaToOffset(h->sections, h->sectionCount, h->exportRva, &offset) ||
        !ReadAt(file, offset, dir, sizeof dir))
        return PE_DAMAGED;
    const unsigned long base = Read32(dir + 16);
    const unsigned long functionCount = Read32(dir + 20);
    const unsigned long nameCount = Read32(dir + 24);
    if (functionCount > kMaxFunctions || nameCount > kMaxFunctions)
        return PE_DAMAGED;
    unsigned long functions, nameTable;
    if (functionCount > 0 &&
        !RvaToOffset(h->sections, h->sectionCount, Read32(dir + 28), &functions))
        return PE_DAMAGED;
    for (unsigned long i = 0; i < functionCount; ++i) {
        unsigned char at[4];
        if (!ReadAt(file, functions + 4 * i, at, sizeof at))
            return PE_DAMAGED;
        char name[32];
        OrdinalName(base + i, name, sizeof name);
        if (Read32(at) != 0 && !AddName(names, name, &capacity))
            return PE_DAMAGED;
    }
    if (nameCount > 0 && !RvaToOffset(h->sections, h->sectionCount, Read32(dir + 32), &nameTable))
        return PE_DAMAGED;
    for (unsigned long i = 0; i < nameCount; ++i) {
        unsigned char rva[4];
        unsigned long nameOffset;
        char name[kMaxFunctionName];
        if (!ReadAt(file, nameTable + 4 * i, rva, sizeof rva) ||
            !RvaToOffset(h->sections, h->sectionCount, Read32(rva), &nameOffset) ||
            !ReadText(file, nameOffset, name, sizeof name) || !AddName(names, name, &capacity))
            return PE_DAMAGED;
    }
    return PE_OK;
}

PeResult PeReadExports(const char *path, PeNames *names) {
    memset(names, 0, sizeof *names);
    const PeResult result = ReadWithHeaders(path, ReadExports, names);
    if (result != PE_OK)
        PeFreeNames(names);
    return result;
}

int PeHasName(const PeNames *names, const char *name) {
    for (size_t at = 0; at < names->size; at += strlen(names->text + at) + 1)
        if (strcmp(names->text + at, name) == 0)
            return 1;
    return 0;
}

void PeFreeNames(PeNames *names) {
    free(names->text);
    memset(names, 0, sizeof *names);
}

PeResult PeRead(const char *path, PeImage *image) {
    memset(image, 0, sizeof *image);
    ImageFile file;
    PeResult result = OpenImage(path, &file);
    if (result != PE_OK)
        return result;
    result = ReadImage(&file, image);
    fclose(file.file);
    return result;
}

const char *PeMachineName(unsigned machine, char *buffer, unsigned size) {
    switch (machine) {
    case PE_MACHINE_I386:
        return "32-bit x86";
    case PE_MACHINE_AMD64:
        return "64-bit x64";
    case PE_MACHINE_ARM64:
        return "64-bit ARM";
    default:
        snprintf(buffer, size, "machine 0x%04X", machine);
        return buffer;
    }
}
