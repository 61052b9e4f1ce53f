/* The lines of the list a request writes from two lists, counted by the
   driver's own merge. */
#ifndef QELHOST_LISTCOUNT_H
#define QELHOST_LISTCOUNT_H

#include "QelRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListLines {
    unsigned long long live;       /* the lines of the live entries */
    unsigned long long replicated; /* those of the replicated entries not live */
} ListLines;

/* `live` or `replica` null: that list has no entries. */
void CountListLines(const ComputerList *live, const ComputerList *replica, ListLines *lines);

#ifdef __cplusplus
}
#endif

#endif
