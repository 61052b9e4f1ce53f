/* DbgHelp, loaded only for a crash report, asked only about a PDB that
   is the module's own: its GUID and age, read here from the PDB's info
   stream, are those of the module's CodeView record. Reads files with
   the system's calls alone: it runs in the crash filter. */

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <dbghelp.h>

#include "CrashSymbols.h"
#include "HostSupport.h"

/* Names the function and, where it can, the source line of a crash address, but only from a PDB
   proved to match the crashed module. DescribeFromSymbols takes the wanted key from the module in
   memory through ModuleKey, looks for the PDB in the module's folder, and has PdbFileKey read that
   file's key with ReadAt. Only when GUID and age agree is DbgHelp loaded, asked once and unloaded.
   Each failed step ends in 0, so the crash report simply goes without this line. */
typedef struct {
    GUID guid;
    DWORD age;
    char name[MAX_PATH];
} PdbKey;

/* The loaded module's CodeView (RSDS) record: its PDB's key and name. */
static int ModuleKey(HMODULE module, PdbKey *key) {
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return 0;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return 0;
    const IMAGE_DATA_DIRECTORY debug =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const DWORD image = nt->OptionalHeader.SizeOfImage;
    if (!debug.VirtualAddress || debug.VirtualAddress > image ||
        debug.Size > image - debug.VirtualAddress)
        return 0;
    const IMAGE_DEBUG_DIRECTORY *entries =
        (const IMAGE_DEBUG_DIRECTORY *)(base + debug.VirtualAddress);
    /* The first RSDS record of usable size decides: a name that is empty, unterminated or too long
       returns 0 rather than trying later entries. The two subtractions in the range tests come
       after their own bounds tests, so they cannot wrap. */
    for (DWORD i = 0; i < debug.Size / sizeof *entries; ++i) {
        const IMAGE_DEBUG_DIRECTORY *entry = &entries[i];
        /* "RSDS", the GUID, the age, the name with its NUL. */
        if (entry->Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry->SizeOfData < 4 + 16 + 4 + 2 ||
            !entry->AddressOfRawData || entry->AddressOfRawData > image ||
            entry->SizeOfData > image - entry->AddressOfRawData)
            continue;
        const BYTE *record = base + entry->AddressOfRawData;
        if (memcmp(record, "RSDS", 4) != 0)
            continue;
        /* Copied bytewise, since the record need not be aligned for a GUID or DWORD. The offsets
           follow from the layout: 4 for the tag, 20 after the GUID, 24 after the age. */
        memcpy(&key->guid, record + 4, sizeof key->guid);
        memcpy(&key->age, record + 20, sizeof key->age);
        const char *name = (const char *)record + 24;
        const size_t most = entry->SizeOfData - 24;
        /* Length equal to most means no NUL was met inside the record. */
        const size_t length = strnlen(name, most);
        if (length == 0 || length == most || length >= sizeof key->name)
            return 0;
        memcpy(key->name, name, length + 1);
        return 1;
    }
    return 0;
}

static int ReadAt(HANDLE file, DWORD64 offset, void *to, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    DWORD got = 0;
    /* A read that stops early at the end of the file succeeds with a smaller count, so the count
       is compared too. */
    return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && ReadFile(file, to, size, &got, NULL) &&
           got == size;
}

/* The key of an MSF 7.00 file, from its info stream (stream 1): the
   stream directory's blocks are listed in the block map's block. */
static int PdbFileKey(const char *path, PdbKey *key) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    /* The literal is split because a hex escape takes every hex digit after it: the D of "DS"
       would otherwise join \x1a. */
    static const char kMagic[] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                                 "DS\0\0\0";
    struct {
        char magic[32];
        DWORD blockSize, freeBlockMap, blocks, directoryBytes, unknown, blockMap;
    } super;
    int ok = 0;
    /* The last test keeps the block map within one block, which DIRECTORY_WORD relies on: with
       blocks of 4096 bytes, the directory must span fewer than 1024 of them. */
    if (ReadAt(file, 0, &super, sizeof super) && memcmp(super.magic, kMagic, 32) == 0 &&
        (super.blockSize == 512 || super.blockSize == 1024 || super.blockSize == 2048 ||
         super.blockSize == 4096) &&
        super.blockMap < super.blocks && super.directoryBytes >= 8 &&
        super.directoryBytes / super.blockSize < super.blockSize / 4) {
        const DWORD size = super.blockSize;
        /* The directory's word at `offset`, or ~0 when out of reach. */
#define DIRECTORY_WORD(offset, out)                                                                \
    do {                                                                                           \
        DWORD block_ = ~0u;                                                                        \
        (out) = ~0u;                                                                               \
        if ((offset) + 4 <= super.directoryBytes &&                                                \
            ReadAt(file, (DWORD64)super.blockMap * size + 4 * ((offset) / size), &block_, 4) &&    \
            block_ < super.blocks)                                                                 \
            ReadAt(file, (DWORD64)block_ *size + (offset) % size, &(out), 4);                      \
    } while (0)
        DWORD streams, oldSize, infoBlock;
        /* A word is found in two reads, first its block's number and then the block. With
           4096-byte blocks, offset 5000 uses the map's second entry and byte 904 of that block. A
           failed read leaves ~0, which the range test after it rejects. */
        DIRECTORY_WORD(0, streams);
        if (streams >= 2 && streams < super.directoryBytes / 4) {
            DIRECTORY_WORD(4, oldSize);
            /* A size of ~0 counts as a stream without blocks; other sizes round up to whole
               blocks. */
            const DWORD oldBlocks = oldSize == ~0u ? 0 : (oldSize + size - 1) / size;
            if (oldBlocks < super.blocks) {
                /* Past the stream count, the sizes and stream 0's block list comes stream 1's
                   first block. With 5 streams and a stream 0 of 5000 bytes in 4096-byte blocks,
                   that is 4 + 20 + 8 = 32. */
                DIRECTORY_WORD(4 + 4 * streams + 4 * oldBlocks, infoBlock);
                struct {
                    DWORD version, signature, age;
                    GUID guid;
                } info;
                if (infoBlock < super.blocks &&
                    ReadAt(file, (DWORD64)infoBlock * size, &info, sizeof info) &&
                    info.version == 20000404) {
                    key->guid = info.guid;
                    key->age = info.age;
                    ok = 1;
                }
            }
        }
#undef DIRECTORY_WORD
    }
    CloseHandle(file);
    return ok;
}

typedef DWORD(WINAPI *SymSetOptionsFn)(DWORD);
typedef BOOL(WINAPI *SymInitializeFn)(HANDLE, PCSTR, BOOL);
typedef DWORD64(WINAPI *SymLoadModuleExFn)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD,
                                           PMODLOAD_DATA, DWORD);
typedef BOOL(WINAPI *SymFromAddrFn)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
typedef BOOL(WINAPI *SymGetLineFromAddr64Fn)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
typedef BOOL(WINAPI *SymCleanupFn)(HANDLE);

int DescribeFromSymbols(HMODULE module, const void *address, char *text, size_t size) {
    /* Once: should DbgHelp itself crash, the report of that crash asks
       nothing more. */
    static volatile LONG asked;
    if (size == 0 || InterlockedExchange(&asked, 1))
        return 0;
    text[0] = '\0';
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return 0;
    /* PdbFileKey fills only the GUID and age of found; its name stays unset and must not be read. */
    PdbKey wanted, found;
    if (!ModuleKey(module, &wanted))
        return 0;
    /* The PDB by its bare name, in the module's folder only. */
    const char *bare = strrchr(wanted.name, SEPARATOR);
    bare = bare ? bare + 1 : wanted.name;
    char *slash = strrchr(path, SEPARATOR);
    if (!slash)
        return 0;
    char folder[MAX_PATH];
    const size_t folderLength = (size_t)(slash - path);
    memcpy(folder, path, folderLength);
    folder[folderLength] = '\0';
    char pdb[MAX_PATH];
    const int written = _snprintf(pdb, sizeof pdb, "%s%c%s", folder, SEPARATOR, bare);
    /* The order matters: the file is opened only if its path fitted, and found is compared only
       once it has been filled. */
    if (written < 0 || written >= (int)sizeof pdb || !PdbFileKey(pdb, &found) ||
        memcmp(&found.guid, &wanted.guid, sizeof found.guid) != 0 || found.age != wanted.age)
        return 0;

    /* Searching the system folder alone keeps a dbghelp.dll lying beside the driver or in PATH
       from being loaded. */
    HMODULE dbghelp = LoadLibraryExA("dbghelp.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dbghelp)
        return 0;
/* One name gives both the export's text and the pointer type, so each typedef must be called the
   export's name plus Fn. */
#define DBGHELP(name) ((name##Fn)(void (*)(void))GetProcAddress(dbghelp, #name))
    const SymSetOptionsFn setOptions = DBGHELP(SymSetOptions);
    const SymInitializeFn initialize = DBGHELP(SymInitialize);
    const SymLoadModuleExFn loadModule = DBGHELP(SymLoadModuleEx);
    const SymFromAddrFn fromAddr = DBGHELP(SymFromAddr);
    const SymGetLineFromAddr64Fn lineFromAddr = DBGHELP(SymGetLineFromAddr64);
    const SymCleanupFn cleanup = DBGHELP(SymCleanup);
#undef DBGHELP
    int named = 0;
    HANDLE process = GetCurrentProcess();
    if (setOptions && initialize && loadModule && fromAddr && lineFromAddr && cleanup) {
        /* Set before the PDB is loaded, as line numbers are kept only if asked for by then. The
           last two options keep DbgHelp from showing dialogs. */
        setOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                   SYMOPT_NO_PROMPTS);
        /* FALSE leaves the process's other modules out; only the one given below is loaded. */
        if (initialize(process, folder, FALSE)) {
            const IMAGE_NT_HEADERS *nt =
                (const IMAGE_NT_HEADERS *)((const BYTE *)module +
                                           ((const IMAGE_DOS_HEADER *)module)->e_lfanew);
            /* The module's real load address is given as base, so the crash address can be looked
               up unchanged. */
            if (loadModule(process, NULL, path, NULL, (DWORD64)(ULONG_PTR)module,
                           nt->OptionalHeader.SizeOfImage, NULL, 0)) {
                union {
                    SYMBOL_INFO info;
                    /* SYMBOL_INFO ends in a one-character name that runs on into these extra
                       bytes. */
                    char bytes[sizeof(SYMBOL_INFO) + 256];
                } symbol;
                memset(&symbol, 0, sizeof symbol);
                symbol.info.SizeOfStruct = sizeof symbol.info;
                symbol.info.MaxNameLen = 256 - 1;
                DWORD64 displacement = 0;
                const DWORD64 at = (DWORD64)(ULONG_PTR)address;
                if (fromAddr(process, at, &displacement, &symbol.info)) {
                    IMAGEHLP_LINE64 line;
                    memset(&line, 0, sizeof line);
                    line.SizeOfStruct = sizeof line;
                    DWORD column = 0;
                    int length;
                    /* The precisions bound the text: at most 200 + 3 + 8 + 2 + 260 + 1 + 10 = 484
                       characters, within ReportCrash's 600 bytes. */
                    if (lineFromAddr(process, at, &column, &line) && line.FileName)
                        length = _snprintf(text, size, "%.200s+0x%lX, %.260s:%lu", symbol.info.Name,
                                           (unsigned long)displacement, line.FileName,
                                           (unsigned long)line.LineNumber);
                    else
                        length = _snprintf(text, size, "%.200s+0x%lX", symbol.info.Name,
                                           (unsigned long)displacement);
                    /* _snprintf writes no NUL when it cuts the text, and returns a negative
                       length, which then counts as not named. */
                    text[size - 1] = '\0';
                    named = length > 0;
                }
            }
            /* Needed after each successful initialize, and before FreeLibrary takes its code away. */
            cleanup(process);
        }
    }
    FreeLibrary(dbghelp);
    if (!named)
        text[0] = '\0';
    return named;
}
