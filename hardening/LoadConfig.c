/* The load configuration of every binary that ships (the release's lld
   links: cmake/Hardening.cmake), which the loader reads at load time:
   the stack guard as the security cookie, which Windows' loader seeds
   while it still holds the default value it recognises (the entry's own
   seeding then leaves it); Control Flow Guard's table of the functions
   whose address is taken, and the pointers through which the code checks
   an indirect call, which the loader points at its checks when it
   enforces the guard (Wine does not). The linker defines the tables'
   symbols and sets the directory to _load_config_used. The C runtime
   here has none of its own. */
#include <windows.h>
#include <stddef.h>

/* The structure as Windows 10's loader reads it, up to the
   EH-continuation table: 0x118 bytes at 64 bits, 0xAC at 32. */
typedef struct {
    DWORD Size;
    DWORD TimeDateStamp;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORD GlobalFlagsClear;
    DWORD GlobalFlagsSet;
    DWORD CriticalSectionDefaultTimeout;
    UINT_PTR DeCommitFreeBlockThreshold;
    UINT_PTR DeCommitTotalFreeThreshold;
    UINT_PTR LockPrefixTable;
    UINT_PTR MaximumAllocationSize;
    UINT_PTR VirtualMemoryThreshold;
#ifdef _WIN64
    UINT_PTR ProcessAffinityMask;
    DWORD ProcessHeapFlags;
#else
    DWORD ProcessHeapFlags;
    UINT_PTR ProcessAffinityMask;
#endif
    WORD CSDVersion;
    WORD DependentLoadFlags;
    UINT_PTR EditList;
    UINT_PTR SecurityCookie;
    UINT_PTR SEHandlerTable;
    UINT_PTR SEHandlerCount;
    UINT_PTR GuardCFCheckFunctionPointer;
    UINT_PTR GuardCFDispatchFunctionPointer;
    UINT_PTR GuardCFFunctionTable;
    UINT_PTR GuardCFFunctionCount;
#ifdef _WIN64
    /* GuardFlags in the low half, CodeIntegrity's Flags and Catalog (0)
       in the high one: a 32-bit field cannot take a symbol's value here. */
    UINT_PTR GuardFlags;
#else
    DWORD GuardFlags;
    WORD CodeIntegrityFlags;
    WORD CodeIntegrityCatalog;
#endif
    DWORD CodeIntegrityCatalogOffset;
    DWORD CodeIntegrityReserved;
    UINT_PTR GuardAddressTakenIatEntryTable;
    UINT_PTR GuardAddressTakenIatEntryCount;
    UINT_PTR GuardLongJumpTargetTable;
    UINT_PTR GuardLongJumpTargetCount;
    UINT_PTR DynamicValueRelocTable;
    UINT_PTR CHPEMetadataPointer;
    UINT_PTR GuardRFFailureRoutine;
    UINT_PTR GuardRFFailureRoutineFunctionPointer;
    DWORD DynamicValueRelocTableOffset;
    WORD DynamicValueRelocTableSection;
    WORD Reserved2;
    UINT_PTR GuardRFVerifyStackPointerFunctionPointer;
    DWORD HotPatchTableOffset;
    DWORD Reserved3;
    UINT_PTR EnclaveConfigurationPointer;
    UINT_PTR VolatileMetadataPointer;
    UINT_PTR GuardEHContinuationTable;
    UINT_PTR GuardEHContinuationCount;
} TavrekLoadConfig;

#ifdef _WIN64
_Static_assert(sizeof(TavrekLoadConfig) == 0x118, "the 64-bit load configuration's size");
_Static_assert(offsetof(TavrekLoadConfig, SecurityCookie) == 0x58, "SecurityCookie");
_Static_assert(offsetof(TavrekLoadConfig, GuardFlags) == 0x90, "GuardFlags");
#else
_Static_assert(sizeof(TavrekLoadConfig) == 0xAC, "the 32-bit load configuration's size");
_Static_assert(offsetof(TavrekLoadConfig, SecurityCookie) == 0x3C, "SecurityCookie");
_Static_assert(offsetof(TavrekLoadConfig, GuardFlags) == 0x58, "GuardFlags");
#endif

extern UINT_PTR __stack_chk_guard;

/* Defined by the linker (lld): the tables and their counts, the counts
   and flags as the symbols' values. */
extern char __guard_fids_table[], __guard_fids_count[], __guard_flags[];
extern char __guard_iat_table[], __guard_iat_count[];
extern char __guard_longjmp_table[], __guard_longjmp_count[];
extern char __guard_eh_cont_table[], __guard_eh_cont_count[];

/* Until a loader that enforces the guard replaces them: the check lets
   every call through (it takes its target in ECX, RCX, and changes no
   register); at 64 bits the dispatch jumps to the target in RAX (32-bit
   code checks, then calls). Declared as data, so that neither is in the
   table of functions an indirect call may reach. */
extern const char TavrekGuardCheckNothing[];
#ifdef _WIN64
extern const char TavrekGuardDispatchDirect[];
__asm__(".text\n"
        ".globl TavrekGuardCheckNothing\n"
        "TavrekGuardCheckNothing:\n"
        "  ret\n"
        ".globl TavrekGuardDispatchDirect\n"
        "TavrekGuardDispatchDirect:\n"
        "  jmp *%rax\n");
#else
__asm__(".text\n"
        ".globl _TavrekGuardCheckNothing\n"
        "_TavrekGuardCheckNothing:\n"
        "  ret\n");
#endif

/* Read-only: the loader alone changes them, before any code runs. */
const void *const __guard_check_icall_fptr __attribute__((section(".00cfg"), used)) =
    TavrekGuardCheckNothing;
#ifdef _WIN64
const void *const __guard_dispatch_icall_fptr __attribute__((section(".00cfg"), used)) =
    TavrekGuardDispatchDirect;
#endif

const TavrekLoadConfig _load_config_used __attribute__((used)) = {
    .Size = sizeof(TavrekLoadConfig),
    .SecurityCookie = (UINT_PTR)&__stack_chk_guard,
    .GuardCFCheckFunctionPointer = (UINT_PTR)&__guard_check_icall_fptr,
#ifdef _WIN64
    .GuardCFDispatchFunctionPointer = (UINT_PTR)&__guard_dispatch_icall_fptr,
#endif
    .GuardCFFunctionTable = (UINT_PTR)__guard_fids_table,
    .GuardCFFunctionCount = (UINT_PTR)__guard_fids_count,
    .GuardFlags = (UINT_PTR)__guard_flags,
    .GuardAddressTakenIatEntryTable = (UINT_PTR)__guard_iat_table,
    .GuardAddressTakenIatEntryCount = (UINT_PTR)__guard_iat_count,
    .GuardLongJumpTargetTable = (UINT_PTR)__guard_longjmp_table,
    .GuardLongJumpTargetCount = (UINT_PTR)__guard_longjmp_count,
    .GuardEHContinuationTable = (UINT_PTR)__guard_eh_cont_table,
    .GuardEHContinuationCount = (UINT_PTR)__guard_eh_cont_count,
};
