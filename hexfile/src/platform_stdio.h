// The runtime's wide-path stream open, on every host.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <share.h>
#include <stdio.h>
#else
#include <winport/wide_stdio.h>
#endif
