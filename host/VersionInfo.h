/* `qelhost --version [DRIVER]`: qelhost's own version, then the driver's,
   read from its version resource. */
#ifndef QELHOST_VERSIONINFO_H
#define QELHOST_VERSIONINFO_H

/* Both versions on stdout. The driver's is read from the file at its full
   path (by a relative path the system would read the first file of that
   name on the DLL search path); without `given`, from the driver beside
   qelhost. The exit status: a driver without a version is still told. */
int ShowVersion(const char *given);

#endif
