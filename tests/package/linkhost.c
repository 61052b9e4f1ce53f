/* A host linked against Tavrek.dll through the package's header and an
   import library, as a developer of a host builds one. Prints the
   resource name and the usage text's first line. */
#include <stdio.h>
#include <string.h>

#include "Tavrek.h"

int main(void) {
    char usage[1024];
    if (!QelResUsage(usage, sizeof usage))
        return 1;
    char *end = strchr(usage, '\n');
    if (end)
        *end = '\0';
    printf("%s\n%s\n", QelResGetName(), usage);
    return 0;
}
