/* Tavrek.dll: the resource driver of "COMPUTERLIST". Its three exports,
   by name, with C linkage and the C calling convention, as the host calls
   them. The driver's own source includes this header, so its definitions
   are checked against these declarations. */
#ifndef TAVREK_H
#define TAVREK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "COMPUTERLIST"; the same pointer on every call. */
const char *__cdecl QelResGetName(void);
/* The three-line usage text into buffer, with its NUL, and 1; 0 when
   buffer is null or size is less than 1024 (buffer and last-error value
   untouched). */
int __cdecl QelResUsage(char *buffer, uint32_t size);
/* One get-original request: argv[1] the response file (null: standard
   output), argv[2] the temporary folder, argv[3] when argc > 3 "ALL" or
   "ACTIVE" in any letter case. 1 on success; 0 with the reason in the
   thread's last-error value. */
int __cdecl QelResGetOriginal(int argc, char **argv);

/* The same functions as a host finds them with GetProcAddress. */
typedef const char *(__cdecl *QelResGetNameFn)(void);
typedef int(__cdecl *QelResUsageFn)(char *buffer, uint32_t size);
typedef int(__cdecl *QelResGetOriginalFn)(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
