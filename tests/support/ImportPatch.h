// Replaces one entry of a loaded module's import address table for the
// lifetime of the object: the way to make a DLL's own calls into the C
// runtime fail on purpose without any hook inside the DLL.
#pragma once

#include <windows.h>

#include <string.h>

// Affects only calls that this module makes through its import table. The module must stay loaded
// while the object lives, since the destructor writes to it.
class ImportPatch {
public:
    ImportPatch(HMODULE module, const char *dll, const char *function, void *replacement) {
        slot_ = Find(module, dll, function);
        // Without a match the object does nothing, and original() stays null.
        if (!slot_)
            return;
        DWORD old;
        // Import tables are usually read-only once loaded, and a plain write would fault.
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
        original_ = *slot_;
        *slot_ = replacement;
        VirtualProtect(slot_, sizeof *slot_, old, &old);
    }
    // Writes back what the constructor found, so patches on the same entry must end in reverse
    // order.
    ~ImportPatch() {
        if (!slot_)
            return;
        DWORD old;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
        *slot_ = original_;
        VirtualProtect(slot_, sizeof *slot_, old, &old);
    }
    ImportPatch(const ImportPatch &) = delete;
    ImportPatch &operator=(const ImportPatch &) = delete;

    bool applied() const { return slot_ != nullptr; }
    void *original() const { return original_; }

private:
    static void **Find(HMODULE module, const char *dll, const char *function) {
        // A module handle is its base address, to which the offsets in the headers are added.
        BYTE *base = reinterpret_cast<BYTE *>(module);
        if (!base)
            return nullptr;
        IMAGE_DOS_HEADER *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
        IMAGE_NT_HEADERS *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
        IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        IMAGE_IMPORT_DESCRIPTOR *imp =
            reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
        // An entry without a name ends the table.
        for (; imp->Name; ++imp) {
            if (_stricmp(reinterpret_cast<char *>(base + imp->Name), dll) != 0)
                continue;
            // Two parallel arrays: the loader has overwritten addrs with addresses, so the
            // function is found in names and the slot taken at the same index.
            IMAGE_THUNK_DATA *names =
                reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
            IMAGE_THUNK_DATA *addrs = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++addrs) {
                // Imports by ordinal carry no name to compare.
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                IMAGE_IMPORT_BY_NAME *byName =
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
                if (strcmp(reinterpret_cast<char *>(byName->Name), function) == 0)
                    return reinterpret_cast<void **>(&addrs->u1.Function);
            }
        }
        return nullptr;
    }

    void **slot_ = nullptr;
    void *original_ = nullptr;
};
