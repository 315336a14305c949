// The Windows services the library calls: the real ones on Windows, the
// winport stand-in elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
#else
#include <winport/setupapi.h>
#include <winport/windows.h>
#include <winport/winusb.h>
#endif
