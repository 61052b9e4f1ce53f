/* Loading a driver by its full path, and, when that fails, why: what the
   file is instead, or which DLL of its import table does not load, read
   with the image reader. */
#ifndef QELHOST_LOADDIAGNOSIS_H
#define QELHOST_LOADDIAGNOSIS_H

#include "HostSupport.h"

/* The driver at `path`, a full path, or null after telling why it could
   not be loaded. By its full path the system loads that file and no other
   of the same name (a name alone, or a relative path such as
   .\Tavrek.dll, is looked for along the DLL search path, beside
   qelhost.exe first). The DLLs the driver imports are looked for as
   usual, beside qelhost.exe and on PATH, not beside the driver. */
HMODULE LoadDriver(const char *path);

/* Has the system look for DLLs by name beside qelhost.exe, in the
   absolute folders of PATH and in the system's folder, and never in the
   current folder or a relative folder of PATH, where anyone may have put
   a DLL of a family name. Called before anything is loaded. */
void RestrictDllSearch(void);

#endif
