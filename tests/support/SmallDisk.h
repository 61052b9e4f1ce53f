// The two small disks of the cases that write where there is no room:
// tmpfs mounts of scripts/smalldisk that the CTest fixtures of
// tests/CMakeLists.txt make, one full (TAVREK_TEST_FULLDISK) and one with
// exactly one page left (TAVREK_TEST_ONEPAGEDISK). A test writes only in
// a folder of its own on them.
#pragma once

#include "ScratchFolder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace smalldisk {

// Whether the cases that need a small disk must run: scripts/test sets
// TAVREK_TEST_REQUIRE_DISKS=1 when it runs as root, where the disks can
// always be mounted.
inline bool Required() {
    const char *required = getenv("TAVREK_TEST_REQUIRE_DISKS");
    return required && strcmp(required, "1") == 0;
}

// A folder of this run's own on one of the disks, with a known number of
// free bytes; empty path when the disk is not mounted (not root, or run
// outside ctest) or has other room.
struct Disk {
    std::string path;     // Windows path, no trailing separator; made by this run
    size_t freeBytes = 0; // what the filler leaves
    std::string why;      // why it is not usable

    static Disk Full() { return FromEnvironment("TAVREK_TEST_FULLDISK", 0); }
    static Disk OnePageLeft() { return FromEnvironment("TAVREK_TEST_ONEPAGEDISK", 4096); }

    static Disk FromEnvironment(const char *variable, size_t freeBytes) {
        Disk disk;
        const char *mount = getenv(variable);
        if (!mount || !*mount) {
            disk.why = std::string(variable) + " not set (run through ctest)";
            return disk;
        }
        // A folder of this run's own on the disk: on a tmpfs it takes no page.
        std::string why;
        const std::string folder = scratch::MakeFolderIn(mount, &why);
        if (folder.empty()) {
            disk.why = why + " (the fixture needs root)";
            return disk;
        }
        ULARGE_INTEGER available;
        if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr) ||
            available.QuadPart != freeBytes) {
            disk.why =
                std::string(mount) + " has " +
                (available.QuadPart ? std::to_string(available.QuadPart) : "an unknown number of") +
                " bytes free, not " + std::to_string(freeBytes) + " (the fixture needs root)";
            scratch::RemoveRoot(folder);
            return disk;
        }
        disk.path = folder;
        disk.freeBytes = freeBytes;
        return disk;
    }

    bool usable() const { return !path.empty(); }

    // The value a buffered write that finds no room leaves, measured the
    // way the driver meets it: the write goes into the stream's buffer and
    // the flush fails. False, with the reason, when the disk took it.
    bool WriteError(DWORD *error, std::string *whyNot) const {
        const std::string probe = path + "\\probe.txt";
        FILE *f = fopen(probe.c_str(), "w");
        if (!f) {
            *whyNot = "cannot create a file in " + path;
            return false;
        }
        fputs("probe\n", f);
        SetLastError(0xdeadbeef);
        const bool refused = fflush(f) != 0 || ferror(f);
        *error = GetLastError();
        fclose(f);
        scratch::Remove(probe);
        if (!refused)
            *whyNot = path + " took a write";
        return refused;
    }

    // Deletes what this run wrote there, so the free space is back.
    void Clean() const {
        if (!path.empty())
            scratch::Empty(path);
    }
    // Removes the run's folder from the disk.
    void Release() {
        if (!path.empty())
            scratch::RemoveRoot(path);
        path.clear();
    }
};

} // namespace smalldisk

// A case that cannot have its disk: skipped with the reason, or failed
// when the disks are required.
#define TAVREK_SKIP_OR_FAIL(reason)                                                                \
    do {                                                                                           \
        if (smalldisk::Required())                                                                 \
            FAIL() << reason << " (TAVREK_TEST_REQUIRE_DISKS=1)";                                  \
        else                                                                                       \
            GTEST_SKIP() << reason;                                                                \
    } while (0)
