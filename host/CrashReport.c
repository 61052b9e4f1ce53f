/* The report of a crash. The filter runs on the crashed thread, maybe with
   the C runtime's locks held: it formats into its own buffer and writes
   with WriteFile, and ends the process without running anyone's exit
   code. */

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "CrashReport.h"
#include "CrashSymbols.h"
#include "ExitCodes.h"
#include "HostSupport.h"

static const char *gCall;

void NoteCall(const char *exportName) {
    gCall = exportName;
}

static void Say(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line,
              n < 0 || n > (int)sizeof line - 1 ? (DWORD)strlen(line) : (DWORD)n, &written, NULL);
}

/* The loaded image's export table, read in place: the export whose code
   holds `rva`. With unwind data (64-bit) that is the export whose function
   begins where the one holding the address does; otherwise the nearest
   export at or before it. Null when there is none. */
static const char *ExportOf(HMODULE module, DWORD rva, DWORD *start) {
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return NULL;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return NULL;
    const IMAGE_DATA_DIRECTORY exports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!exports.VirtualAddress || !exports.Size)
        return NULL;
    const IMAGE_EXPORT_DIRECTORY *dir =
        (const IMAGE_EXPORT_DIRECTORY *)(base + exports.VirtualAddress);
    const DWORD *functions = (const DWORD *)(base + dir->AddressOfFunctions);
    const DWORD *names = (const DWORD *)(base + dir->AddressOfNames);
    const WORD *ordinals = (const WORD *)(base + dir->AddressOfNameOrdinals);
    DWORD wanted = rva;
    int exact = 0;
#if defined(__x86_64__) || defined(_M_X64)
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION *function =
        RtlLookupFunctionEntry((DWORD64)(base + rva), &imageBase, NULL);
    if (function && imageBase == (DWORD64)base) {
        wanted = function->BeginAddress;
        exact = 1;
    }
#endif
    const char *best = NULL;
    DWORD bestRva = 0;
    for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
        if (ordinals[i] >= dir->NumberOfFunctions)
            continue;
        const DWORD at = functions[ordinals[i]];
        /* A forwarder names another DLL's export: no code here. */
        if (at >= exports.VirtualAddress && at < exports.VirtualAddress + exports.Size)
            continue;
        if (exact ? at == wanted : at <= wanted && (!best || at > bestRva)) {
            best = (const char *)(base + names[i]);
            bestRva = at;
        }
    }
    *start = bestRva;
    return best;
}

static LONG WINAPI ReportCrash(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    const void *address = record->ExceptionAddress;
    char where[MAX_PATH + 64] = "an address in no module";
    char inExport[160] = "";
    HMODULE module = NULL;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (const char *)address, &module)) {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(module, path, sizeof path);
        path[n < sizeof path ? n : sizeof path - 1] = '\0';
        const char *name = strrchr(path, SEPARATOR);
        const DWORD rva = (DWORD)((const BYTE *)address - (const BYTE *)module);
        _snprintf(where, sizeof where - 1, "%s+0x%lX", name ? name + 1 : path, (unsigned long)rva);
        where[sizeof where - 1] = '\0';
        DWORD start = 0;
        const char *exportName = ExportOf(module, rva, &start);
        if (exportName) {
            _snprintf(inExport, sizeof inExport - 1, " (%.100s+0x%lX)", exportName,
                      (unsigned long)(rva - start));
            inExport[sizeof inExport - 1] = '\0';
        }
    } else {
        _snprintf(where, sizeof where - 1, "0x%p, in no module", address);
        where[sizeof where - 1] = '\0';
    }
    if (gCall)
        Say("qelhost: the driver crashed in %s: exception 0x%08lX at %s%s\n", gCall,
            (unsigned long)record->ExceptionCode, where, inExport);
    else
        Say("qelhost: crashed: exception 0x%08lX at %s%s\n", (unsigned long)record->ExceptionCode,
            where, inExport);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        Say("qelhost: it %s address 0x%p\n",
            kind == 0   ? "read from"
            : kind == 8 ? "executed code at"
                        : "wrote to",
            (const void *)record->ExceptionInformation[1]);
    }
    /* Last: DbgHelp loads and reads files, where the lines above did not;
       never on an overflowed stack. */
    char symbols[600];
    if (module && record->ExceptionCode != EXCEPTION_STACK_OVERFLOW &&
        DescribeFromSymbols(module, address, symbols, sizeof symbols))
        Say("qelhost: at %s\n", symbols);
    Say("qelhost: send these lines to the driver's maker with the lines of 'qelhost --version "
        "DRIVER.dll' and the PDB that matches the driver\n");
    TerminateProcess(GetCurrentProcess(), QELHOST_EXIT_DRIVER_CRASHED);
    return EXCEPTION_EXECUTE_HANDLER;
}

void CatchCrashes(void) {
    SetUnhandledExceptionFilter(ReportCrash);
}
