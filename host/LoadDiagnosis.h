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
   qelhost.exe first). The DLLs it needs that are not the system's are
   taken as DllSearch.h says and loaded by their full paths first, after
   checking that each exports what is imported from it. */
HMODULE LoadDriver(const char *path);

/* Releases the DLLs LoadDriver loaded for the driver, in reverse order;
   after the driver is released. */
void UnloadNeededDlls(void);

/* Has the system look for DLLs by name beside qelhost.exe and in the
   system's folder only, never in the current folder, where anyone may
   have put a DLL of a family name; PATH is searched by qelhost itself.
   Called before anything is loaded. */
void RestrictDllSearch(void);

#endif
