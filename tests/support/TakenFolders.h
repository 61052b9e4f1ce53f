// Temporary folders where no new file can be made, from the CTest fixtures
// of tests/CMakeLists.txt: a read-only disk (scripts/smalldisk
// mount-readonly, TAVREK_TEST_READONLYDISK) and folders in which every
// name JOX1.tmp to JOXffff.tmp is taken (tests/support/taken-names,
// TAVREK_TEST_TAKENNAMES). They are not this run's: a test only reads them
// and has the driver write in them; the fixtures remove what is there.
#pragma once

#include "SmallDisk.h"
#include "TestFiles.h"

#include <stdlib.h>

#include <map>
#include <string>

namespace takenfolders {

// The fixture's folder named by `variable`; "" with the reason in *why.
inline std::string FromEnvironment(const char *variable, std::string *why) {
    const char *folder = getenv(variable);
    if (!folder || !*folder) {
        *why = std::string(variable) + " not set (run through ctest)";
        return "";
    }
    const DWORD attributes = GetFileAttributesA(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *why = std::string(folder) + " is not a folder (the fixture did not make it)";
        return "";
    }
    return folder;
}

// The read-only disk; "" when it is missing or takes files.
inline std::string ReadOnlyDisk(std::string *why) {
    return FromEnvironment("TAVREK_TEST_READONLYDISK", why);
}

// `which` of the taken-names folders: "lists" (each name an older list),
// "one-free" (the same, one name free), "empty" (each name an empty file),
// "folders" (each name an empty folder).
inline std::string TakenNames(const char *which, std::string *why) {
    const std::string root = FromEnvironment("TAVREK_TEST_TAKENNAMES", why);
    return root.empty() ? "" : root + "\\" + which;
}

// The older lists that every name of "lists" and "one-free" is a hard
// link of: a change to any of those files shows here.
inline std::string OlderListsText(const std::string &folder) {
    std::string text;
    for (int n = 0; n < 4; ++n)
        text += testfiles::ReadBytes(folder + "\\..\\older-list-" + std::to_string(n) + ".txt");
    return text;
}

// The error a new file at `path` gets, made as GetTempFileNameA makes
// its file (CREATE_NEW); 0 if it was made, and then it is gone again at
// once (it was opened to be deleted on close).
inline DWORD CreateNewError(const std::string &path) {
    SetLastError(0xdeadbeef);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const DWORD error = GetLastError();
    if (file == INVALID_HANDLE_VALUE)
        return error;
    CloseHandle(file);
    return 0;
}

// The read-only disk and the error a new file there gets (*error), made
// as GetTempFileNameA makes its file; "" when the case cannot go on: it
// is skipped without the disk (failed when the disks are required), and
// failed when the disk takes new files.
inline std::string ReadOnlyDiskAndError(DWORD *error) {
    std::string why;
    const std::string disk = ReadOnlyDisk(&why);
    if (disk.empty()) {
        [&why] { TAVREK_SKIP_OR_FAIL("no read-only disk: " << why); }();
        return "";
    }
    *error = CreateNewError(disk + "\\JOX1.tmp");
    if (*error == 0) {
        ADD_FAILURE() << disk << " takes new files";
        return "";
    }
    return disk;
}

// Name and size of every file in `folder`.
inline std::map<std::string, unsigned long long> Sizes(const std::string &folder) {
    std::map<std::string, unsigned long long> sizes;
    testfiles::ForEachEntry(folder, [&](const std::string &name, const WIN32_FIND_DATAA &data) {
        sizes[name] =
            (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    });
    return sizes;
}

} // namespace takenfolders
