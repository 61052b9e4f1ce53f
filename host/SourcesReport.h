/* The two sources of a get-original request, asked as the driver asks
   them: the computers the service reports active now, and the replicated
   list of the driver's resource; and the lines of the list the driver's
   merge makes of them. A request takes a source it cannot read as one
   without entries, so every computer only that source holds drops out of
   the list; this shows it. One more service request and one more parse;
   no file is written and no log entry. */
#ifndef QELHOST_SOURCESREPORT_H
#define QELHOST_SOURCESREPORT_H

/* `qelhost DRIVER sources`: a line for each source and one for the list,
   on stdout. The exit status: QELHOST_EXIT_OK when both were read,
   QELHOST_EXIT_SOURCE_MISSING when one was not, QELHOST_EXIT_NOT_LOADED
   when the driver did not load the family's libraries. `driver` is the
   driver's path, `resourceName` what its QelResGetName gives. */
int ShowSources(const char *driver, const char *resourceName);

/* get-original --require-sources, after the request succeeded: the line
   of each source that cannot be read, on stderr; the exit status as
   ShowSources gives it. */
int RequireSources(const char *driver, const char *resourceName);

#endif
