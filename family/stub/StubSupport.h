/* Helpers compiled into each stand-in: configuration and appending lines
   to shared files. Not exported. */
#ifndef STUBSUPPORT_H
#define STUBSUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* The line rules of list texts. */
#include "ListText.h"

/* The variable's value in a malloc'd text; null if unset or empty. */
char *StubGetEnv(const char *name);
/* 1 if the variable's value is exactly `value`. */
int StubEnvIs(const char *name, const char *value);

/* Whether the environment gives a stand-in the state it answers from
   (README.md, "Configured"). The live side (QelClient): QELSTUB_ACTIVE_FILE,
   or QELSTUB_UNREACHABLE other than "0". The replica side (QelCommon,
   QelComputerItem): QELSTUB_REPLICA_FOLDER, QELSTUB_REPLICA_ROOT or
   QELSTUB_NO_REPLICA. */
int StubLiveConfigured(void);
int StubReplicaConfigured(void);
/* Writes "<module> (test stand-in, not the service's library): <text>" as
   one line to standard error, the first time it is called in this DLL. */
void StubWarnUnconfigured(const char *module, const char *text);
/* The same for a setting that names a file or folder that is not there:
   "<module> (...): <variable> names '<path>', <text>", the first time it
   is called in this DLL. */
void StubWarnMissing(const char *module, const char *variable, const char *path, const char *text);

/* A malloc'd, NUL-terminated text of the format with `extra` spare bytes
   after the NUL; its length in *pLength. Null on failure. */
char *StubVFormat(size_t *pLength, size_t extra, const char *format, va_list args);
char *StubFormat(size_t *pLength, size_t extra, const char *format, ...);

/* Appends `text` plus CR LF to the file with one write, so that lines of
   several threads and DLLs never mix. 1 on success. */
int StubAppendLine(const char *path, const char *text, size_t length);

/* Ends a family function: the thread's last-error value back to `saved`,
   as the function found it; or, when QELSTUB_CHANGE_LAST_ERROR holds a
   number, that number instead, since the family promises only that QelLog
   leaves the value alone. */
void StubEndCall(uint32_t saved);

/* QELSTUB_CRASH naming the function: it writes to address 0, in its own
   code, for trying how a host reports a crash in a family DLL. */
extern int *volatile gStubNowhere;
#define STUB_CRASH_IF_NAMED(function)                                                              \
    do {                                                                                           \
        if (StubEnvIs("QELSTUB_CRASH", function))                                                  \
            *gStubNowhere = 1;                                                                     \
    } while (0)

/* One journal line when QELSTUB_JOURNAL names a file. */
void StubJournalV(const char *format, va_list args);
void StubJournal(const char *format, ...);

/* "ptr" or "null", as the journal prints pointers. */
const char *StubPtr(const void *p);
/* The text, or "null". */
const char *StubText(const char *s);

/* A number: optional '-', then decimal digits or 0x and hex digits,
   nothing else. 1 and *pValue (modulo 2^32) on success. */
int StubParseNumber(const char *text, size_t length, uint32_t *pValue);

#endif
