/* Where qelhost takes the DLLs a driver needs from: every DLL of the
   driver's import table that is not the system's, and in turn those that
   such a DLL needs, each looked for beside qelhost.exe first, then in
   each absolute folder of PATH in PATH's order; never in the current
   folder, the driver's folder or a relative folder of PATH. The first
   file found is the one taken, as the system's own search would take it;
   qelhost loads each by that full path before the driver, so that the
   driver's imports bind to exactly those files. */
#ifndef QELHOST_DLLSEARCH_H
#define QELHOST_DLLSEARCH_H

#include "HostSupport.h"

/* More than a driver and its DLLs need; more are not looked for. */
#define MAX_NEEDED_DLLS 16

typedef struct NeededDll {
    char name[PE_MAX_NAME];     /* as the import table names it */
    char neededBy[PE_MAX_NAME]; /* "the driver", or the DLL that names it first */
    char path[MAX_PATH * 2];    /* the file taken; "" when none was found */
} NeededDll;

/* Dependencies first: each DLL comes after those it needs, the order in
   which they are loaded. */
typedef struct NeededDlls {
    NeededDll dlls[MAX_NEEDED_DLLS];
    int count;
} NeededDlls;

/* The DLLs the image at `driver` needs, found as described above; an
   image that cannot be read needs none. */
void FindNeededDlls(const char *driver, NeededDlls *needed);

/* The absolute folders of PATH, in PATH's order: each NUL-terminated, an
   empty text after the last. */
const char *AbsolutePathFolders(void);

/* The relative folders of PATH, the same way: they are not searched. */
const char *RelativePathFolders(void);

/* `folder` and `name` joined with one separator into `out`. */
void JoinPath(const char *folder, const char *name, char *out, size_t size);

/* Whether a file (not a folder) is at `path`. */
int IsFile(const char *path);

#endif
