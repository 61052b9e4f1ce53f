/* The stack protector's guard and the failure routines of every binary
   that ships, in place of those of GCC's libssp, whose guard is seeded
   through ADVAPI32: the driver imports nothing beyond KERNEL32, msvcrt
   and the family. The module's entry seeds the guard before the C
   runtime starts, so before any protected function runs. An overrun of a
   stack buffer, or one a fortified string call sees coming (libssp's
   __memcpy_chk and the like, which need only __chk_fail), ends the
   process at once with STATUS_STACK_BUFFER_OVERRUN, as Windows' own
   runtimes do. None of these functions may be protected themselves.
   Compiled once (hardening/CMakeLists.txt); the entries are in
   DllEntry.c and ExeEntry.c, the load configuration that names the guard
   as the loader's security cookie in LoadConfig.c. */
#include <windows.h>

#define UNPROTECTED __attribute__((no_stack_protector))

/* The value until the loader or the entry seeds it, never one the seed
   leaves: the default that Windows' loader recognises and replaces in
   the security cookie a load configuration names. */
#ifdef _WIN64
#define GUARD_UNSEEDED ((UINT_PTR)0x00002B992DDFA232ull)
#else
#define GUARD_UNSEEDED ((UINT_PTR)0xBB40E64Eu)
#endif

/* The names GCC's protected functions and the fortified calls refer to. */
UINT_PTR __stack_chk_guard = GUARD_UNSEEDED;
void __stack_chk_fail(void) __attribute__((noreturn));
void __cdecl __chk_fail(void) __attribute__((noreturn));

/* From KERNEL32's clocks and ids, and the stack's address, which ASLR
   moves: what a process cannot guess of another. A guard the loader
   seeded already stays in the mix: a loader may seed it from little
   (Wine's gave two programs started in quick succession the same), and
   no function of the module has run yet, so none holds the old value in
   its frame. */
UNPROTECTED void TavrekSeedStackGuard(void) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    UINT_PTR seed = ((UINT_PTR)now.dwHighDateTime << (sizeof(UINT_PTR) * 4)) ^ now.dwLowDateTime;
    seed ^= (UINT_PTR)GetCurrentProcessId() << 8;
    seed ^= (UINT_PTR)GetCurrentThreadId();
    seed ^= (UINT_PTR)GetTickCount() << 16;
    seed ^= (UINT_PTR)counter.QuadPart ^ ((UINT_PTR)(counter.QuadPart >> 32) << 13);
    seed ^= (UINT_PTR)&seed;
    if (__stack_chk_guard != GUARD_UNSEEDED)
        seed ^= __stack_chk_guard;
#ifdef _WIN64
    /* The top 16 bits 0: an overrun by a text cannot write the guard back. */
    seed &= 0x0000FFFFFFFFFFFFull;
#endif
    if (seed == 0 || seed == GUARD_UNSEEDED)
        seed = GUARD_UNSEEDED ^ 0x5A5A;
    __stack_chk_guard = seed;
}

/* The process's memory is not to be trusted: no unwinding, no handler,
   no return. */
UNPROTECTED __attribute__((noreturn)) static void FailFast(unsigned code) {
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
        __asm__ volatile("int $0x29" : : "c"(code) : "memory");
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    __builtin_unreachable();
}

UNPROTECTED void __stack_chk_fail(void) {
    FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

UNPROTECTED void __cdecl __chk_fail(void) {
    FailFast(FAST_FAIL_RANGE_CHECK_FAILURE);
}
