/* The entry of every program that ships (cmake/Hardening.cmake): the
   guard seeded first, then the C runtime's own entry. */
#include <windows.h>

#define UNPROTECTED __attribute__((no_stack_protector))

void TavrekSeedStackGuard(void);
int mainCRTStartup(void);

UNPROTECTED int TavrekExeEntry(void) {
    TavrekSeedStackGuard();
    return mainCRTStartup();
}
