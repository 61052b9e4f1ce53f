/* The function, source file and line of a crash address, from the PDB
   that lies beside the crashed module and is that module's own. */
#ifndef QELHOST_CRASHSYMBOLS_H
#define QELHOST_CRASHSYMBOLS_H

#include <stddef.h>
#include <windows.h>

/* Writes "FUNCTION+0xN, FILE:LINE" (or without the line where the PDB
   has none for the address) into text, size bytes, and returns 1, when
   the PDB named by the module's CodeView record lies in the module's
   folder with the record's GUID and age. 0 otherwise, text "", and on
   every call after the first. Loads DbgHelp for it, and unloads it
   again. */
int DescribeFromSymbols(HMODULE module, const void *address, char *text, size_t size);

#endif
