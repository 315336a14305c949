// The runtime's wide-path open and unlocked character read, on every host.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <share.h>
#include <stdio.h>
inline int readCharUnlocked(std::FILE* file) { return _getc_nolock(file); }
#else
#include <winport/wide_stdio.h>
inline int readCharUnlocked(std::FILE* file) { return getc_unlocked(file); }
#endif
