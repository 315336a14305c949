// The wide-path stream open of the Windows runtime, for hosts without it.
#pragma once

#include <cstdio>

// Sharing flags of the Windows runtime; POSIX has no sharing restrictions, so
// every flag opens the file the same way here.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// Opens the file named by a wide path (UTF-16 units, surrogate pairs allowed).
// A reading mode without "b" (e.g. "r" or "rt") gives a text-mode stream as on
// Windows: a carriage return + line feed pair reads as one line feed and the
// character 26 reads as the end of the file. Other modes open the file as is.
// A reading mode never waits in the open, as on Windows (a FIFO without a
// writer opens at once), and refuses a folder.
// Returns null with errno set when the path cannot be converted or opened.
std::FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int shareFlag);
