/* The entry of every DLL that ships (cmake/Hardening.cmake): the guard
   seeded first, then the C runtime's own entry, on every call, so the C
   runtime also sees each detach and frees what it holds. */
#include <windows.h>

#define UNPROTECTED __attribute__((no_stack_protector))

void TavrekSeedStackGuard(void);
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

UNPROTECTED BOOL WINAPI TavrekDllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH)
        TavrekSeedStackGuard();
    return DllMainCRTStartup(module, reason, reserved);
}
