// Tavrek: the resource driver of "COMPUTERLIST".
//
// On the host's get-original request it creates a temporary file, tells
// the host where it is, and writes into it every computer the service
// reports as active, then every computer of the replicated list that the
// service no longer reports. This file is the boundary: the exports, the
// argument checks, the response, the temporary file, the streams and their
// failures, the log entries. The two lists are read in SourceLists.cpp,
// which qelhost's `sources` shares; their merge into the file's bytes is
// ComputerListMerge.cpp.

// stdio.h first: it binds the formatted output to the C runtime's own
// functions before a C++ wrapper header can switch it to the mingw ones.
#include <stdio.h>

#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "QelClient.h"
#include "QelCommon.h"
#include "QelComputerItem.h"
#include "ComputerListMerge.h"
#include "DriverFiles.h"
#include "SourceLists.h"
#include "Tavrek.h"

namespace {

constexpr char kResourceName[] = "COMPUTERLIST";
constexpr char kResourceFileName[] = DRIVER_LIST_FILE;
constexpr char kDriverFileName[] = DRIVER_FILE;
constexpr char kTempPrefix[] = DRIVER_TEMP_PREFIX;
constexpr char kModeAll[] = "ALL";
constexpr char kModeActive[] = "ACTIVE";

constexpr char kUsageFormat[] =
    "JOX Qel Resource Driver '%s'\n"
    "Get %s\n"
    "Usage : %s <Response File Name> <Temporary Folder Path> ['ALL' | ['ACTIVE']]\n";
constexpr char kResponseLineFormat[] = "%s\n";

// Logged addresses are printed whole: eight hex digits with 32-bit
// pointers, sixteen with 64-bit ones. The wide form is two 32-bit halves,
// high first, since the C runtimes disagree on how to print a 64-bit
// integer or a pointer. LOGGED_ADDRESS gives the halves the format takes.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr int kAddressWords = 1;
constexpr char kTempFileLogFormat[] = "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X)";
constexpr char kControlLogFormat[] =
    "QelControl(0x%08X) ResType:%s dwQelResult:%d '%s' dwRemoteResult:0x%08X(%d)";
#define LOGGED_ADDRESS(p) AddressWord(p, 0)
#else
constexpr int kAddressWords = 2;
constexpr char kTempFileLogFormat[] = "GetTempFileName(\"%s\", \"%s\", %d, 0x%08X%08X)";
constexpr char kControlLogFormat[] =
    "QelControl(0x%08X%08X) ResType:%s dwQelResult:%d '%s' dwRemoteResult:0x%08X(%d)";
#define LOGGED_ADDRESS(p) AddressWord(p, 1), AddressWord(p, 0)
#endif
static_assert(sizeof(void *) == 4 * kAddressWords, "one 32-bit word per four address bytes");

constexpr uint32_t kUsageMinSize = 1024;
constexpr size_t kPathSize = MAX_PATH;

static_assert(sizeof kTempPrefix - 1 == 3, "GetTempFileNameA uses three prefix characters");
static_assert(kPathSize == QEL_PATH_SIZE, "the family's path buffers are MAX_PATH bytes");
// The usage text is at most its format and the texts it takes.
constexpr size_t kUsageTextBound =
    sizeof kUsageFormat + sizeof kResourceName + sizeof kResourceFileName + sizeof kDriverFileName;
static_assert(kUsageTextBound < kUsageMinSize, "the usage text fits the smallest accepted buffer");

constexpr bool SameText(const char *a, const char *b) {
    return *a == *b && (!*a || SameText(a + 1, b + 1));
}
// The build names the file it makes (TAVREK_BUILT_FILE); the usage text
// and qelhost name it DRIVER_FILE.
static_assert(SameText(kDriverFileName, TAVREK_BUILT_FILE), "DriverFiles.h names the built DLL");

// The log names the call site by the source file's own name, a literal of
// its own: __FILE__ would put the build's path into the DLL.
constexpr char kSourceFile[] = __FILE_NAME__;

// Word 0 is the low 32 bits of an address, word 1 the next 32.
inline unsigned int AddressWord(const void *p, int word) {
    return static_cast<unsigned int>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >>
                                     (32 * word));
}

// The reason of a failed call on a stream. The C runtime passes on the
// system's last-error value when a system call fails; but a write that
// the disk takes only part of succeeds for the system, and the runtime
// marks the stream failed without giving any value (as it does for an
// open that fails for a reason of its own, such as no free stream). So
// the value is cleared before each checked call, and a failure that
// leaves none gets the fallback, not whatever an earlier, successful call
// left behind.
inline void BeginStreamCall() {
    SetLastError(ERROR_SUCCESS);
}

inline DWORD StreamFailure(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

// fopen, with the last-error value set on failure.
FILE *OpenStream(const char *path, const char *mode) {
    BeginStreamCall();
    FILE *stream = fopen(path, mode);
    if (!stream)
        SetLastError(StreamFailure(ERROR_OPEN_FAILED));
    return stream;
}

inline int EntryCount(const ComputerList *list) {
    return list->count > 0 ? list->count : 0;
}

// The sources are read through the driver's imports.
constexpr SourceFamily kFamily = {
    QelAlloc,
    QelStartup,
    QelControl,
    QelCleanup,
    QelGetErrorString,
    QelFreeAndClear,
    QelGetReplicaFolder,
    QelCreateComputerList,
    QelDeleteComputerList,
};

// The driver's hook on the reading of its sources: a failed live request
// is logged, as the request left it, before the family's cleanup.
void LogSourceStep(void *, const SourceNote *note) {
    if (note->step != kLiveFailed)
        return;
    const ControlRequest *request = note->request;
    QelLog(kSourceFile, __LINE__, note->error, kControlLogFormat, LOGGED_ADDRESS(request),
           request->ResType, static_cast<int>(request->dwQelResult), note->text,
           request->dwRemoteResult, static_cast<int>(request->dwRemoteResult));
}

// The list file is opened in binary, and the merge hands over the bytes
// that a text stream would have put on disk: on Windows every LF, also one
// inside a text, becomes CR LF.
constexpr MergeLineEnd kListLineEnd = kMergeCarriageReturnLineFeed;

struct ListStream {
    FILE *stream;
    DWORD error; // last-error value of the first failed write, 0 if none
};

// The merge's sink. Takes the reason of a failed write at once, before
// later calls can change the last-error value.
int WriteToStream(void *context, const char *bytes, size_t size) {
    ListStream *s = static_cast<ListStream *>(context);
    BeginStreamCall();
    if (fwrite(bytes, 1, size, s->stream) != size && !ferror(s->stream))
        s->error = ERROR_WRITE_FAULT;
    if (!s->error && ferror(s->stream))
        s->error = StreamFailure(ERROR_WRITE_FAULT);
    return s->error ? 0 : 1;
}

// Every live entry, then every replicated entry whose name is not live.
// *writeError receives the last-error value of the first failed write.
int WriteMergedList(FILE *stream, DWORD *writeError) {
    ComputerList *live = nullptr;
    ComputerList *replica = nullptr;
    ComputerItem **liveItems = nullptr;
    ComputerItem **replicaItems = nullptr;
    int liveCount = 0;
    int replicaCount = 0;

    if (ReadLiveList(&kFamily, LogSourceStep, nullptr, &live)) {
        liveItems = live->items;
        liveCount = EntryCount(live);
    }
    if (ReadReplicaList(&kFamily, kResourceName, LogSourceStep, nullptr, &replica)) {
        replicaItems = replica->items;
        replicaCount = EntryCount(replica);
    }

    ListStream sink = {stream, 0};
    const MergeOutput out = {kListLineEnd, WriteToStream, &sink};
    // A refused piece shows in sink.error.
    MergeComputerLists(liveItems, liveCount, replicaItems, replicaCount, &out);
    *writeError = sink.error;

    ReleaseSourceLists(&kFamily, &live, &replica);
    return 1;
}

// 1 only when every line reached the file: a full disk shows in the
// stream's error indicator, not always in what the writes return. The file
// is binary: the merge hands over the line ends as the disk must have them.
int WriteListFile(const char *path) {
    FILE *stream = OpenStream(path, "wb");
    if (!stream)
        return 0;
    DWORD error = 0;
    WriteMergedList(stream, &error);
    if (!error) {
        BeginStreamCall();
        if (fflush(stream) != 0 || ferror(stream))
            error = StreamFailure(ERROR_WRITE_FAULT);
    }
    if (error) {
        fclose(stream);
        SetLastError(error);
        return 0;
    }
    BeginStreamCall();
    if (fclose(stream) != 0) {
        SetLastError(StreamFailure(ERROR_WRITE_FAULT));
        return 0;
    }
    return 1;
}

// GetTempFileNameA's promise: the file at `path` is new and empty. Wine
// breaks it: on a disk it cannot write it reports a file it did not make,
// and with every name taken it hands back an existing file. A missing file
// is made as that call makes it, never over another; one holding data (or
// a folder) is another request's and is left as it is. An empty one, left
// by an earlier request, is taken: nothing is lost. Nothing is opened
// before that is known.
int TempFileIsNewAndEmpty(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA found;
    if (GetFileAttributesExA(path, GetFileExInfoStandard, &found)) {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || found.nFileSizeHigh ||
            found.nFileSizeLow) {
            SetLastError(ERROR_FILE_EXISTS);
            return 0;
        }
        return 1;
    }
    const HANDLE made =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE)
        return 0;
    CloseHandle(made);
    return 1;
}

int WriteResponseLine(FILE *response, const char *text) {
    BeginStreamCall();
    if (fprintf(response, kResponseLineFormat, text) < 0 || fflush(response) != 0 ||
        ferror(response)) {
        SetLastError(StreamFailure(ERROR_WRITE_FAULT));
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

const char *__cdecl QelResGetName(void) {
    return kResourceName;
}

int __cdecl QelResUsage(char *buffer, uint32_t size) {
    if (!buffer || size < kUsageMinSize)
        return 0;
    // Bounded by the text's own limit, not by size: msvcrt takes the count
    // as an int and writes nothing for a size of 2^31 or more. The text
    // always fits in kUsageMinSize bytes, terminator included.
    _snprintf(buffer, kUsageMinSize, kUsageFormat, kResourceName, kResourceFileName,
              kDriverFileName);
    return 1;
}

int __cdecl QelResGetOriginal(int argc, char **argv) {
    if (argc < 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The mode word folds as names do, whatever locale the host has set.
    if (argc > 3 && !SameName(argv[3], kModeAll) && !SameName(argv[3], kModeActive)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    const bool ownsResponse = argv[1] != nullptr;
    FILE *response = stdout;
    if (ownsResponse) {
        response = OpenStream(argv[1], "w");
        if (!response)
            return 0;
    } else {
        // Judge only this call's writes, not an error an earlier writer left.
        clearerr(response);
    }

    // GetTempFileNameA takes a folder of at most MAX_PATH - 14 characters,
    // so that the folder, a separator, the prefix, four hex digits, ".tmp"
    // and the terminator fit the path buffer. A longer folder is documented
    // to fail, but Wine writes the name past the buffer: so a longer one
    // fails here, before the call, with the value the system gives for it.
    constexpr size_t kMaxTempFolderLength = kPathSize - 14;
    constexpr size_t kTempNameLength = 1 + (sizeof kTempPrefix - 1) + 4 + (sizeof ".tmp" - 1);
    static_assert(kMaxTempFolderLength + kTempNameLength + 1 <= kPathSize,
                  "a folder of the longest accepted length leaves room for the file's name");
    static_assert(kMaxTempFolderLength == 246, "the documented limit, with MAX_PATH of 260");

    int written = 0;
    char tempPath[kPathSize];
    const bool folderFits = strnlen(argv[2], kMaxTempFolderLength + 1) <= kMaxTempFolderLength;
    if (!folderFits)
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    if (!folderFits || !GetTempFileNameA(argv[2], kTempPrefix, 0, tempPath) ||
        !TempFileIsNewAndEmpty(tempPath)) {
        const DWORD error = GetLastError();
        QelLog(kSourceFile, __LINE__, error, kTempFileLogFormat, argv[2], kTempPrefix, 0,
               LOGGED_ADDRESS(tempPath));
    } else {
        written = WriteResponseLine(response, tempPath) &&
                  WriteResponseLine(response, kResourceFileName) && WriteListFile(tempPath);
    }

    if (written) {
        if (ownsResponse) {
            BeginStreamCall();
            if (fclose(response) != 0) {
                SetLastError(StreamFailure(ERROR_WRITE_FAULT));
                return 0;
            }
        }
        return 1;
    }
    const DWORD error = GetLastError();
    if (ownsResponse)
        fclose(response);
    SetLastError(error);
    return 0;
}

} // extern "C"
