// A host of the driver for one test: loads Tavrek.dll from its own folder,
// as a host beside the family's DLLs does, and makes the same get-original
// request COUNT times, printing "result=R error=E" for each.
// unconfigured_host COUNT RESPONSE TEMPFOLDER
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Tavrek.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: unconfigured_host COUNT RESPONSE TEMPFOLDER\n");
        return 2;
    }
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    char *slash = n ? strrchr(path, '\\') : NULL;
    if (!slash || (size_t)(slash - path) + sizeof "\\Tavrek.dll" > sizeof path)
        return 3;
    strcpy(slash, "\\Tavrek.dll");
    HMODULE driver = LoadLibraryA(path);
    QelResGetOriginalFn getOriginal =
        driver ? (QelResGetOriginalFn)(void *)GetProcAddress(driver, "QelResGetOriginal") : NULL;
    if (!getOriginal) {
        fprintf(stderr, "cannot load %s: error %lu\n", path, GetLastError());
        return 3;
    }
    char *request[] = {path, argv[2], argv[3], NULL};
    for (int i = atoi(argv[1]); i > 0; --i) {
        SetLastError(0xdeadbeef);
        int result = getOriginal(3, request);
        printf("result=%d error=%lu\n", result, GetLastError());
    }
    return 0;
}
