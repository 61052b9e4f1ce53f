/* QelClient.dll: talks to the service. */
#ifndef QELCLIENT_H
#define QELCLIENT_H

#include "QelRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called right before each QelControl. */
int __cdecl QelStartup(void);
/* One control request; non-zero: the reply is in pRequest->pBuffer.
   Zero: dwQelResult and dwRemoteResult hold result codes and the
   thread's last-error value tells more. */
int __cdecl QelControl(ControlRequest *pRequest);
/* Called after each QelControl, whatever its result. */
void __cdecl QelCleanup(void);

#ifdef __cplusplus
}
#endif

#endif
