// What test programs need to know about the system they run on: the
// Windows API (under Wine, or the native build's platform layer), the path
// separator, module file names and the line end of text-mode streams.
#pragma once

#ifdef _WIN32
#include <windows.h>
#define TAVREK_SEP "\\"
#define TAVREK_MODULE(name) name ".dll"
#define TAVREK_PROGRAM(name) name ".exe"
// msvcrt's text mode writes LF as CR LF.
#define TAVREK_TEXT_EOL "\r\n"
// sizeof(ControlRequest) as the journal prints it: 32-bit pointers.
#define TAVREK_REQUEST_SIZE "60"
#else
#include "TavrekPlatform.h"
#define TAVREK_SEP "/"
#define TAVREK_MODULE(name) name ".so"
#define TAVREK_PROGRAM(name) name
#define TAVREK_TEXT_EOL "\n"
#define TAVREK_REQUEST_SIZE "72"
#endif
