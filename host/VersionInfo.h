/* `qelhost --version [DRIVER]`: qelhost's own version, then the driver's,
   read from its version resource. */
#ifndef QELHOST_VERSIONINFO_H
#define QELHOST_VERSIONINFO_H

/* Both versions on stdout, each with its machine, then a line for each
   DLL the driver needs that is not the system's: the file qelhost takes
   for it (DllSearch.h), with its version and description, or that none
   is found. The driver's is read
   from the file at its full path (by a relative path the system would
   read the first file of that name on the DLL search path); without
   `given`, from the driver beside qelhost. The exit status: 0 also for an
   image without a version resource; QELHOST_EXIT_NOT_LOADED, with the
   reason on stderr, for a file that is missing, cannot be read or is not
   a Windows image. */
int ShowVersion(const char *given);

#endif
