// What test programs need to know about the system they run on: the
// Windows API (under Wine), the path
// separator, module file names and the line end of text-mode streams.
#pragma once

#include <windows.h>
#define TAVREK_SEP "\\"
#define TAVREK_MODULE(name) name ".dll"
#define TAVREK_PROGRAM(name) name ".exe"
// msvcrt's text mode writes LF as CR LF.
#define TAVREK_TEXT_EOL "\r\n"

// sizeof(ControlRequest) as the journal prints it: fifteen 32-bit words
// with 32-bit pointers; with 64-bit ones the two pointers widen and align.
#include <stdint.h>
#if UINTPTR_MAX == 0xFFFFFFFFu
#define TAVREK_REQUEST_SIZE "60"
#else
#define TAVREK_REQUEST_SIZE "72"
#endif
