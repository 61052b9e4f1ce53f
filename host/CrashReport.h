/* A driver that crashes inside qelhost: the exception, where it happened
   (module+offset and, in an export, that export+offset), what to send
   along, and exit status QELHOST_EXIT_DRIVER_CRASHED instead of the
   system's end of the process. */
#ifndef QELHOST_CRASHREPORT_H
#define QELHOST_CRASHREPORT_H

/* Installs the process's unhandled-exception filter. */
void CatchCrashes(void);

/* The export qelhost is calling, for the report; null when none. */
void NoteCall(const char *exportName);

#endif
