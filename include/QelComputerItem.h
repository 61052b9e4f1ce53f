/* QelComputerItem.dll: reads a computer list file. */
#ifndef QELCOMPUTERITEM_H
#define QELCOMPUTERITEM_H

#include <stdio.h>
#include "QelRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses lines "detail<TAB>name" from an open text stream into a new
   list in *ppList. After a failure *ppList holds null or a list that
   QelDeleteComputerList releases. */
int __cdecl QelCreateComputerList(FILE *pStream, ComputerList **ppList);
/* Releases the list in *ppList; null is allowed. */
void __cdecl QelDeleteComputerList(ComputerList **ppList);

#ifdef __cplusplus
}
#endif

#endif
