/* The names of the driver's files: the DLL, its temporary files' prefix
   and the list file it names in the response (also the replicated list's
   name). The driver and qelhost take them from here. Literals, so that
   they join other literals. C and C++. */
#ifndef DRIVERFILES_H
#define DRIVERFILES_H

#define DRIVER_FILE "Tavrek.dll"
/* GetTempFileNameA takes three characters of it. */
#define DRIVER_TEMP_PREFIX "JOX"
#define DRIVER_LIST_FILE "ComputerList.txt"

#endif
