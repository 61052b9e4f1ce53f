/* The machine and the import table of a Windows image, read from the file
   with bounds checks at every step: the file may be anything a user
   names. */
#include "PeImage.h"

#include <stdio.h>
#include <string.h>

/* Header sizes and offsets of the PE format. */
enum {
    kDosHeaderSize = 64,
    kDosNewHeaderOffset = 0x3C, /* e_lfanew */
    kFileHeaderSize = 20,
    kSectionHeaderSize = 40,
    kImportDescriptorSize = 20,
    kImportDirectory = 1,
    kOptionalMagic32 = 0x10B,
    kOptionalMagic64 = 0x20B,
    /* Where NumberOfRvaAndSizes sits in each optional header; the data
       directories follow it. */
    kRvaCountOffset32 = 92,
    kRvaCountOffset64 = 108,
    kMaxSections = 96,
    /* An import table longer than this is not a real one. */
    kMaxDescriptors = 4096,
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

/* The NUL-terminated name at `offset`; 0 if it is empty, unterminated
   within PE_MAX_NAME bytes or runs off the file. */
static int ReadName(const ImageFile *image, unsigned long offset, char *name) {
    unsigned long count = PE_MAX_NAME;
    if (offset >= image->size)
        return 0;
    if (count > image->size - offset)
        count = image->size - offset;
    if (!ReadAt(image, offset, name, count))
        return 0;
    const char *end = memchr(name, '\0', count);
    if (!end || end == name)
        return 0;
    return 1;
}

static PeResult ReadImage(const ImageFile *file, PeImage *image) {
    unsigned char dos[kDosHeaderSize];
    if (!ReadAt(file, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return PE_NOT_PE;
    const unsigned long peOffset = Read32(dos + kDosNewHeaderOffset);
    unsigned char header[4 + kFileHeaderSize];
    if (!ReadAt(file, peOffset, header, sizeof header) || memcmp(header, "PE\0\0", 4) != 0)
        return PE_NOT_PE;
    image->machine = Read16(header + 4);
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
    image->is64 = magic == kOptionalMagic64;
    if (rvaCountOffset + 4 > known)
        return PE_DAMAGED;
    const unsigned long rvaCount = Read32(optional + rvaCountOffset);
    const unsigned directoryOffset = rvaCountOffset + 4 + 8 * kImportDirectory;
    if (rvaCount <= kImportDirectory || directoryOffset + 8 > known)
        return PE_OK; /* no import directory: a DLL that imports nothing */
    const unsigned long importRva = Read32(optional + directoryOffset);
    if (importRva == 0)
        return PE_OK;

    if (sectionCount == 0 || sectionCount > kMaxSections)
        return PE_DAMAGED;
    Section sections[kMaxSections];
    const unsigned long sectionTable = peOffset + sizeof header + optionalSize;
    for (unsigned i = 0; i < sectionCount; ++i) {
        unsigned char raw[kSectionHeaderSize];
        if (!ReadAt(file, sectionTable + (unsigned long)i * kSectionHeaderSize, raw, sizeof raw))
            return PE_DAMAGED;
        sections[i].virtualSize = Read32(raw + 8);
        sections[i].virtualAddress = Read32(raw + 12);
        sections[i].rawSize = Read32(raw + 16);
        sections[i].rawOffset = Read32(raw + 20);
    }

    unsigned long descriptor;
    if (!RvaToOffset(sections, sectionCount, importRva, &descriptor))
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
        if (!RvaToOffset(sections, sectionCount, nameRva, &nameOffset) ||
            !ReadName(file, nameOffset, name))
            return PE_DAMAGED;
        if (image->importCount == PE_MAX_IMPORTS) {
            image->importsTruncated = 1;
            continue;
        }
        memcpy(image->imports[image->importCount++], name, strlen(name) + 1);
    }
}

PeResult PeRead(const char *path, PeImage *image) {
    memset(image, 0, sizeof *image);
    ImageFile file = {fopen(path, "rb"), 0};
    if (!file.file)
        return PE_CANNOT_OPEN;
    PeResult result = PE_NOT_PE;
    long size;
    if (fseek(file.file, 0, SEEK_END) == 0 && (size = ftell(file.file)) >= 0) {
        file.size = (unsigned long)size;
        result = ReadImage(&file, image);
    }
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
