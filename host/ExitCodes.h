/* qelhost's exit statuses: qelhost-reference.txt (and so the help) documents them,
   and the tests expect them from here. */
#ifndef QELHOST_EXITCODES_H
#define QELHOST_EXITCODES_H

enum QelhostExit {
    QELHOST_EXIT_OK = 0,
    QELHOST_EXIT_REQUEST_FAILED = 1, /* the driver's export reported a failure */
    QELHOST_EXIT_USAGE = 2,          /* nothing was loaded */
    QELHOST_EXIT_NOT_LOADED = 3,     /* the driver could not be loaded, or lacks the export */
    QELHOST_EXIT_SOURCE_MISSING = 4, /* sources, --require-sources: a source could not be read */
    QELHOST_EXIT_DRIVER_CRASHED = 5, /* an export crashed: the report is on stderr */
};

#endif
