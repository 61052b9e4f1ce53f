/* A crash inside qelhost: the exception, where it happened (module+offset
   and, where the module's image tells it, the export and the offset in
   it), whose code that is (the driver's, a DLL the driver needs, qelhost
   itself, another module), what qelhost was doing, what to send along,
   and exit status QELHOST_EXIT_DRIVER_CRASHED instead of the system's end
   of the process. */
#ifndef QELHOST_CRASHREPORT_H
#define QELHOST_CRASHREPORT_H

#include <windows.h>

/* Installs the process's unhandled-exception filter, with stack kept for
   it on this thread, where the driver runs. */
void CatchCrashes(void);

/* The driver's export qelhost is calling, for the report; null when none. */
void NoteCall(const char *exportName);

/* What else qelhost is doing ("loading the driver"); null when nothing
   of note. */
void NoteActivity(const char *activity);

/* The driver's path before it is loaded, its module after, and each DLL
   loaded for it, named as such. */
void NoteDriverPath(const char *path);
void NoteDriverModule(HMODULE driver);
void NoteNeededModule(HMODULE dll);

#endif
