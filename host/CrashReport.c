/* The report of a crash. The filter runs on the crashed thread, maybe with
   the C runtime's locks held and maybe with its stack used up: it formats
   with its own few lines of code into static buffers, writes with
   WriteFile, and ends the process without running anyone's exit code.
   The module that crashed is read only where its image lies and can be
   read: a damaged driver must not fault the report itself. */

#include <string.h>

#include "CrashReport.h"
#include "CrashSymbols.h"
#include "ExitCodes.h"
#include "HostSupport.h"

/* Stack the system keeps for the filter after a stack overflow: enough
   for the calls below, whatever the driver used up. */
#define CRASH_STACK_GUARANTEE (64 * 1024)

/* How many modules qelhost loaded for the driver it keeps apart. */
#define MAX_NOTED_MODULES 16

static const char *gCall;     /* the driver's export being called */
static const char *gActivity; /* else what qelhost is doing */
static HMODULE gDriver;
static const char *gDriverPath;
static HMODULE gNeeded[MAX_NOTED_MODULES];
static int gNeededCount;
static volatile LONG gReporting;

void NoteCall(const char *exportName) {
    gCall = exportName;
    gActivity = NULL;
}

void NoteActivity(const char *activity) {
    gActivity = activity;
    gCall = NULL;
}

void NoteDriverPath(const char *path) {
    gDriverPath = path;
}

void NoteDriverModule(HMODULE driver) {
    gDriver = driver;
}

/* Two paths alike but for the letter case of A to Z. */
static int SamePath(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 32) : *a;
        const char y = *b >= 'a' && *b <= 'z' ? (char)(*b - 32) : *b;
        if (x != y)
            return 0;
        if (!x)
            return 1;
    }
}

void NoteNeededModule(HMODULE dll) {
    if (gNeededCount < MAX_NOTED_MODULES)
        gNeeded[gNeededCount++] = dll;
}

/* A line being formed, cut short rather than overflowing. */
typedef struct Text {
    char *at;
    size_t size;
    size_t used;
} Text;

static void PutN(Text *t, const char *s, size_t most) {
    for (size_t i = 0; i < most && s[i] && t->used + 1 < t->size; ++i)
        t->at[t->used++] = s[i];
    t->at[t->used] = '\0';
}

static void Put(Text *t, const char *s) {
    PutN(t, s, (size_t)-1);
}

/* "0x" and the value in capital hex digits, at least `digits` of them. */
static void PutHex(Text *t, ULONG_PTR value, int digits) {
    char hex[2 * sizeof value + 1];
    int n = 0;
    do {
        hex[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value || n < digits);
    Put(t, "0x");
    while (n > 0 && t->used + 1 < t->size)
        t->at[t->used++] = hex[--n];
    t->at[t->used] = '\0';
}

static void Say(const Text *t) {
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), t->at, (DWORD)t->used, &written, NULL);
}

/* Whether the `size` bytes at `p` are memory that can be read. */
static int Readable(const void *p, size_t size) {
    const BYTE *at = (const BYTE *)p;
    const BYTE *end = at + size;
    if (end < at)
        return 0;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(at, &region, sizeof region) != sizeof region ||
            region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) ||
            region.Protect == 0)
            return 0;
        at = (const BYTE *)region.BaseAddress + region.RegionSize;
    }
    return 1;
}

/* A loaded module's image: only what lies in it is read. */
typedef struct Image {
    const BYTE *base;
    DWORD size;
} Image;

/* The `size` bytes at `rva` of the image, or null when they are not all
   in it and readable. */
static const void *At(const Image *image, DWORD rva, DWORD size) {
    if (rva > image->size || size > image->size - rva || !Readable(image->base + rva, size))
        return NULL;
    return image->base + rva;
}

/* The text at `rva`, when it ends within the image and within `most`
   bytes. */
static const char *TextAt(const Image *image, DWORD rva, DWORD most) {
    for (DWORD i = 0; i < most; ++i) {
        const char *c = (const char *)At(image, rva + i, 1);
        if (!c || rva + i < rva)
            return NULL;
        if (*c == '\0')
            return i == 0 ? NULL : (const char *)image->base + rva;
    }
    return NULL;
}

/* The module's image by its headers, as they are in memory. */
static int ImageOf(HMODULE module, Image *image) {
    image->base = (const BYTE *)module;
    image->size = sizeof(IMAGE_DOS_HEADER);
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)At(image, 0, sizeof *dos);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0)
        return 0;
    image->size = (DWORD)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS);
    const IMAGE_NT_HEADERS *nt =
        (const IMAGE_NT_HEADERS *)At(image, (DWORD)dos->e_lfanew, sizeof(IMAGE_NT_HEADERS));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE)
        return 0;
    image->size = nt->OptionalHeader.SizeOfImage;
    return 1;
}

/* The export that begins at `rva` exactly, or, with `before`, the nearest
   one at or before it; its start in *start. Null when there is none, and
   also when the export table cannot be read within the image, which
   *damaged then tells. */
static const char *ExportAt(const Image *image, DWORD rva, int before, DWORD *start, int *damaged) {
    *damaged = 1;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)image->base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(image->base + dos->e_lfanew);
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return NULL;
    const IMAGE_DATA_DIRECTORY exports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *dir =
        (const IMAGE_EXPORT_DIRECTORY *)At(image, exports.VirtualAddress, sizeof *dir);
    if (!exports.Size)
        *damaged = 0; /* no export table */
    if (!exports.Size || !dir)
        return NULL;
    const DWORD count = dir->NumberOfNames;
    const DWORD *functions = (const DWORD *)At(image, dir->AddressOfFunctions,
                                               dir->NumberOfFunctions * (DWORD)sizeof(DWORD));
    const DWORD *names =
        (const DWORD *)At(image, dir->AddressOfNames, count * (DWORD)sizeof(DWORD));
    const WORD *ordinals =
        (const WORD *)At(image, dir->AddressOfNameOrdinals, count * (DWORD)sizeof(WORD));
    if (!functions || !names || !ordinals || count > 0x10000 || dir->NumberOfFunctions > 0x10000)
        return NULL;
    *damaged = 0;
    const char *best = NULL;
    DWORD bestRva = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (ordinals[i] >= dir->NumberOfFunctions)
            continue;
        const DWORD at = functions[ordinals[i]];
        /* A forwarder names another DLL's export: no code here. */
        if (at >= exports.VirtualAddress && at - exports.VirtualAddress < exports.Size)
            continue;
        if (before ? at <= rva && (!best || at > bestRva) : at == rva) {
            const char *name = TextAt(image, names[i], 256);
            if (name) {
                best = name;
                bestRva = at;
            }
        }
    }
    *start = bestRva;
    return best;
}

/* Where the code at `rva` of `module` (named `name`) lies, as
   " MODULE+0xRVA (Export+0xOFFSET)": the one place that names code, from
   what the loaded image itself tells. */
static void FormatWhere(Text *t, HMODULE module, const char *name, DWORD rva) {
    Put(t, name);
    Put(t, "+");
    PutHex(t, rva, 1);
    Image image;
    if (!ImageOf(module, &image))
        return;
    DWORD start = 0;
    int damaged = 0;
    const char *exportName = NULL;
    const char *note = "";
#if defined(__x86_64__) || defined(_M_X64)
    /* The unwind data tell the function that holds the address: its
       name when an export begins where it does, else only where. */
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION *function =
        RtlLookupFunctionEntry((DWORD64)(image.base + rva), &imageBase, NULL);
    if (function && imageBase == (DWORD64)image.base) {
        exportName = ExportAt(&image, function->BeginAddress, 0, &start, &damaged);
        if (!exportName && !damaged) {
            Put(t, " (in a function that is not exported, at ");
            PutHex(t, rva - function->BeginAddress, 1);
            Put(t, " from its start ");
            Put(t, name);
            Put(t, "+");
            PutHex(t, function->BeginAddress, 1);
            Put(t, ")");
            return;
        }
    } else {
        /* No unwind data: only an export's first instruction is sure. */
        exportName = ExportAt(&image, rva, 0, &start, &damaged);
    }
#else
    /* Without unwind data the function's start is not known: an export's
       first instruction is sure, else the nearest export before it. */
    exportName = ExportAt(&image, rva, 0, &start, &damaged);
    if (!exportName && !damaged) {
        exportName = ExportAt(&image, rva, 1, &start, &damaged);
        note = ", the nearest export before it";
    }
#endif
    if (!exportName)
        return;
    Put(t, " (");
    PutN(t, exportName, 100);
    Put(t, "+");
    PutHex(t, rva - start, 1);
    Put(t, note);
    Put(t, ")");
}

static int IsNeeded(HMODULE module) {
    for (int i = 0; i < gNeededCount; ++i)
        if (gNeeded[i] == module)
            return 1;
    return 0;
}

static char gLine[2048];
static char gPath[MAX_PATH];

static LONG WINAPI ReportCrash(EXCEPTION_POINTERS *info) {
    /* A crash while reporting one ends the process at once. */
    if (InterlockedExchange(&gReporting, 1))
        TerminateProcess(GetCurrentProcess(), QELHOST_EXIT_DRIVER_CRASHED);
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    const void *address = record->ExceptionAddress;
    /* The module whose image holds the address, found without the
       loader's lists, which a crash may have left half changed. */
    HMODULE module = NULL;
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(address, &region, sizeof region) == sizeof region &&
        region.State == MEM_COMMIT && region.Type == MEM_IMAGE)
        module = (HMODULE)region.AllocationBase;
    const char *name = gPath;
    gPath[0] = '\0';
    if (module) {
        const DWORD n = GetModuleFileNameA(module, gPath, sizeof gPath);
        gPath[n < sizeof gPath ? n : sizeof gPath - 1] = '\0';
        const char *end = strrchr(gPath, SEPARATOR);
        name = end ? end + 1 : gPath;
    }

    Text t = {gLine, sizeof gLine, 0};
    Put(&t, "qelhost: ");
    /* Before LoadLibrary returns (its DllMain), the driver is known by
       its path. */
    const int inDriver =
        module && (module == gDriver || (!gDriver && gDriverPath && SamePath(gPath, gDriverPath)));
    const int inHost = module && module == GetModuleHandleA(NULL);
    if (inDriver) {
        Put(&t, "the driver");
    } else if (inHost) {
        Put(&t, "qelhost itself");
    } else if (module) {
        Put(&t, name);
        Put(&t, " ('");
        Put(&t, gPath);
        Put(&t, IsNeeded(module) ? "'), a DLL the driver needs," : "')");
    } else {
        Put(&t, "code in no module");
    }
    Put(&t, " crashed");
    if (gCall) {
        Put(&t, inDriver ? " in " : " while qelhost called ");
        Put(&t, gCall);
    } else if (gActivity) {
        Put(&t, inHost ? " while " : " while qelhost was ");
        Put(&t, gActivity);
    }
    Put(&t, ": exception ");
    PutHex(&t, record->ExceptionCode, 8);
    Put(&t, " at ");
    if (module) {
        FormatWhere(&t, module, name,
                    (DWORD)((const BYTE *)address - (const BYTE *)region.AllocationBase));
    } else {
        PutHex(&t, (ULONG_PTR)address, 2 * sizeof(void *));
        Put(&t, ", in no module");
    }
    Put(&t, "\n");
    Say(&t);

    t.used = 0;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        Put(&t, "qelhost: it ");
        Put(&t, kind == 0 ? "read from" : kind == 8 ? "executed code at" : "wrote to");
        Put(&t, " address ");
        PutHex(&t, record->ExceptionInformation[1], 2 * sizeof(void *));
        Put(&t, "\n");
    } else if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        Put(&t, "qelhost: the thread's stack ran out\n");
    }
    Say(&t);

    /* Last: DbgHelp loads and reads files, where the lines above did not;
       never on an overflowed stack. */
    t.used = 0;
    static char symbols[600];
    if (module && record->ExceptionCode != EXCEPTION_STACK_OVERFLOW &&
        DescribeFromSymbols(module, address, symbols, sizeof symbols)) {
        Put(&t, "qelhost: at ");
        Put(&t, symbols);
        Put(&t, "\n");
        Say(&t);
        t.used = 0;
    }
    Put(&t, "qelhost: send these lines to the driver's maker with the lines of 'qelhost --version "
            "DRIVER.dll' and the PDB that matches the driver\n");
    Say(&t);
    TerminateProcess(GetCurrentProcess(), QELHOST_EXIT_DRIVER_CRASHED);
    return EXCEPTION_EXECUTE_HANDLER;
}

typedef BOOL(WINAPI *SetThreadStackGuaranteeFn)(ULONG *size);

void CatchCrashes(void) {
    /* The driver runs on this thread: after it overflows the stack, the
       report still has room. */
    const SetThreadStackGuaranteeFn guarantee =
        (SetThreadStackGuaranteeFn)(void (*)(void))GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                                  "SetThreadStackGuarantee");
    ULONG size = CRASH_STACK_GUARANTEE;
    if (guarantee)
        guarantee(&size);
    SetUnhandledExceptionFilter(ReportCrash);
}
