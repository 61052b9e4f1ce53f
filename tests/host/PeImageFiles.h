// Small Windows image files made byte by byte: the headers and one
// section holding an import table, for either machine and either optional
// header, so the tests can have a DLL "of the other kind" without a second
// compiler. A loader refuses them or fails on their imports; qelhost's
// reader must tell what they are.
#pragma once

#include <string>
#include <vector>

namespace pefiles {

struct Layout {
    unsigned machine = 0x014C; // IMAGE_FILE_MACHINE_I386
    bool is64 = false;         // PE32+ optional header
    std::vector<std::string> imports;
};

inline void Put16(std::string &f, size_t at, unsigned v) {
    f[at] = static_cast<char>(v & 0xFF);
    f[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

inline void Put32(std::string &f, size_t at, unsigned long v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets the tests use to damage an image.
const size_t kPeHeader = 0x40;
const size_t kOptionalHeader = kPeHeader + 24;
const size_t kSectionFile = 0x200;        // the section's data in the file
const unsigned long kSectionRva = 0x1000; // and in memory

inline size_t SectionHeaderAt(bool is64) {
    return kOptionalHeader + (is64 ? 240 : 224);
}

inline std::string Make(const Layout &layout) {
    const size_t count = layout.imports.size();
    // The descriptors with their all-zero end, one empty thunk list shared
    // by all, then the names.
    const size_t thunks = (count + 1) * 20;
    const size_t names = thunks + 8;
    size_t raw = names;
    for (const std::string &name : layout.imports)
        raw += name.size() + 1;
    raw = (raw + 0x1FF) & ~static_cast<size_t>(0x1FF);

    std::string f(kSectionFile + raw, '\0');
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, kPeHeader);
    f.replace(kPeHeader, 4, std::string("PE\0\0", 4));
    const unsigned optionalSize = layout.is64 ? 240 : 224;
    Put16(f, kPeHeader + 4, layout.machine);
    Put16(f, kPeHeader + 6, 1); // sections
    Put16(f, kPeHeader + 20, optionalSize);
    Put16(f, kPeHeader + 22, layout.is64 ? 0x2022 : 0x2102); // a DLL, executable

    const size_t o = kOptionalHeader;
    Put16(f, o, layout.is64 ? 0x20B : 0x10B);
    Put32(f, o + 4, static_cast<unsigned long>(raw)); // SizeOfCode
    if (layout.is64) {
        Put32(f, o + 24, 0x80000000); // ImageBase 0x180000000
        Put32(f, o + 28, 0x1);
    } else {
        Put32(f, o + 28, 0x10000000);
    }
    Put32(f, o + 32, 0x1000); // SectionAlignment
    Put32(f, o + 36, 0x200);  // FileAlignment
    Put16(f, o + 40, 4);      // operating system version
    Put16(f, o + 48, 4);      // subsystem version
    Put32(f, o + 56, kSectionRva + ((raw + 0xFFF) & ~static_cast<size_t>(0xFFF))); // SizeOfImage
    Put32(f, o + 60, kSectionFile);                                                // SizeOfHeaders
    Put16(f, o + 68, 3);                                                           // console
    const size_t rvaCount = o + (layout.is64 ? 108 : 92);
    Put32(f, rvaCount, 16);
    if (count > 0) {
        Put32(f, rvaCount + 4 + 8, kSectionRva);
        Put32(f, rvaCount + 4 + 12, static_cast<unsigned long>(thunks));
    }

    const size_t s = SectionHeaderAt(layout.is64);
    f.replace(s, 6, ".idata");
    Put32(f, s + 8, static_cast<unsigned long>(raw));  // VirtualSize
    Put32(f, s + 12, kSectionRva);                     // VirtualAddress
    Put32(f, s + 16, static_cast<unsigned long>(raw)); // SizeOfRawData
    Put32(f, s + 20, kSectionFile);                    // PointerToRawData
    // Marked as code too: a 64-bit loader takes a 32-bit image without
    // code as data and loads it.
    Put32(f, s + 36, 0xE0000060);

    size_t name = names;
    for (size_t i = 0; i < count; ++i) {
        const size_t d = kSectionFile + i * 20;
        Put32(f, d, kSectionRva + thunks); // lookup table: empty
        Put32(f, d + 12, static_cast<unsigned long>(kSectionRva + name));
        Put32(f, d + 16, kSectionRva + thunks); // address table: empty
        f.replace(kSectionFile + name, layout.imports[i].size(), layout.imports[i]);
        name += layout.imports[i].size() + 1;
    }
    return f;
}

} // namespace pefiles
