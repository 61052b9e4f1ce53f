// Replaces entries of a loaded module's import address table for the
// lifetime of the object: the way to make a DLL's own calls fail or be
// watched on purpose without any hook inside the DLL. ImportPatches, the
// one way, replaces a table of them, each row {DLL, name, replacement,
// where the original goes}:
//
//     static MallocFn gMalloc;
//     static FreeFn gFree;
//     const ImportPatchRow rows[] = {
//         {"msvcrt.dll", "malloc", &CountingMalloc, &gMalloc},
//         {"msvcrt.dll", "free", &CountingFree, &gFree},
//         {"QelClient.dll", "QelCleanup", &QuietCleanup, nullptr}, // original not kept
//     };
//     ImportPatches patches(driver, rows);
//     if (!patches.applied())
//         ... patches.missing() names the first import not found ...
//
// The replacement and the place of the original have one function type,
// so a replacement of the wrong type does not build: keep the original,
// typed as the import is declared (decltype(&GetTempFileNameA)), also
// where the replacement does not call it. The original is
// stored as the row is patched (null when the import is missing);
// the rows are restored in reverse order.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <string.h>

#include <memory>
#include <vector>

struct ImportPatchRow {
    template <typename Fn>
    ImportPatchRow(const char *dll, const char *name, Fn replacement, Fn *original)
        : dll(dll), name(name), replacement(reinterpret_cast<void *>(replacement)),
          original(reinterpret_cast<void **>(original)) {}
    template <typename Fn>
    ImportPatchRow(const char *dll, const char *name, Fn replacement, std::nullptr_t)
        : dll(dll), name(name), replacement(reinterpret_cast<void *>(replacement)),
          original(nullptr) {}

    const char *dll;
    const char *name;
    void *replacement;
    void **original; // or null
};

class ImportPatches {
public:
    template <size_t N>
    ImportPatches(HMODULE module, const ImportPatchRow (&rows)[N])
        : ImportPatches(module, rows, N) {}
    ImportPatches(HMODULE module, const ImportPatchRow *rows, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const ImportPatchRow &row = rows[i];
            patches_.emplace_back(new Slot(module, row.dll, row.name, row.replacement));
            if (row.original)
                *row.original = patches_.back()->original();
            if (!patches_.back()->applied() && !missing_)
                missing_ = row.name;
        }
    }
    ~ImportPatches() {
        while (!patches_.empty())
            patches_.pop_back();
    }
    ImportPatches(const ImportPatches &) = delete;
    ImportPatches &operator=(const ImportPatches &) = delete;

    // Every row patched.
    bool applied() const { return !missing_; }
    bool applied(size_t row) const { return patches_[row]->applied(); }
    // The first import not found, or null.
    const char *missing() const { return missing_; }

private:
    // One entry of the import address table, replaced for the object's
    // life.
    class Slot {
    public:
        Slot(HMODULE module, const char *dll, const char *function, void *replacement) {
            slot_ = Find(module, dll, function);
            if (!slot_)
                return;
            DWORD old;
            VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
            original_ = *slot_;
            *slot_ = replacement;
            VirtualProtect(slot_, sizeof *slot_, old, &old);
        }
        ~Slot() {
            if (!slot_)
                return;
            DWORD old;
            VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
            *slot_ = original_;
            VirtualProtect(slot_, sizeof *slot_, old, &old);
        }
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;

        bool applied() const { return slot_ != nullptr; }
        void *original() const { return original_; }

    private:
        static void **Find(HMODULE module, const char *dll, const char *function) {
            BYTE *base = reinterpret_cast<BYTE *>(module);
            if (!base)
                return nullptr;
            IMAGE_DOS_HEADER *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
            IMAGE_NT_HEADERS *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
            IMAGE_DATA_DIRECTORY dir =
                nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
            IMAGE_IMPORT_DESCRIPTOR *imp =
                reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
            for (; imp->Name; ++imp) {
                if (_stricmp(reinterpret_cast<char *>(base + imp->Name), dll) != 0)
                    continue;
                IMAGE_THUNK_DATA *names =
                    reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->OriginalFirstThunk);
                IMAGE_THUNK_DATA *addrs =
                    reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
                for (; names->u1.AddressOfData; ++names, ++addrs) {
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

    std::vector<std::unique_ptr<Slot>> patches_;
    const char *missing_ = nullptr;
};
