/* LoadProbe PATH: loads the DLL at PATH with its dependencies looked for
   in its own folder first (LOAD_WITH_ALTERED_SEARCH_PATH), in a process of
   its own, so that nothing a test loaded before is reused. Exit code: 0
   if it loaded, else the last-error value of the failed load. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: LoadProbe PATH\n");
        return -1;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetLastError(0xdeadbeef);
    HMODULE module = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    if (module) {
        FreeLibrary(module);
        return 0;
    }
    return (int)error;
}
