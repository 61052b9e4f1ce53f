/* What the parts of qelhost share: its own file and machine, full paths,
   and the system's text for an error value. */
#ifndef QELHOST_HOSTSUPPORT_H
#define QELHOST_HOSTSUPPORT_H

#include <stddef.h>
#include <windows.h>

/* DRIVER_FILE, DRIVER_TEMP_PREFIX: the driver's own names of its files. */
#include "DriverFiles.h"
#include "PeImage.h"

#define HOST_FILE "qelhost.exe"
#define SEPARATOR '\\'

/* The machine this qelhost was built for: a driver must match it. */
#if defined(__x86_64__) || defined(_M_X64)
#define HOST_MACHINE PE_MACHINE_AMD64
#elif defined(__aarch64__) || defined(_M_ARM64)
#define HOST_MACHINE PE_MACHINE_ARM64
#else
#define HOST_MACHINE PE_MACHINE_I386
#endif

/* Words of the command line and file names: any letter case. */
int SameWord(const char *a, const char *b);

/* The system's text for an error value, without its line end; inserts
   filled with `subject` or, without one, cut. */
const char *SystemText(DWORD error, const char *subject, char *out, size_t size);

/* "error N: text" and a line end on stderr, the form every status line
   uses for an error value. */
void PrintError(DWORD error, const char *subject);

/* After "does not exist" for a path holding '?': qelhost gets its
   arguments in the ANSI code page, where a character it cannot show
   becomes '?'; says so, and how to name such a file. `label` names the
   argument. */
void ExplainUnshownCharacters(const char *label, const char *path);

/* The folder of qelhost itself, without a separator at its end; "" if
   the system does not tell. */
void HostFolder(char *folder, size_t size);

/* The full path of `given` in a malloc'd text, formed as the system forms
   it from the current folder; a copy of `given` when the system forms
   none (an empty text), so that the load tells what is wrong with it; null
   only without memory. */
char *FullPath(const char *given);

#endif
