// Opening and releasing the two transports of a channel.
#pragma once

#include "channel.h"

#include <string>

// Opens the device file, initialises WinUSB and finds the pipes. False when
// the channel could not move data: the device file did not open, WinUSB's
// set-up or one of its queries failed, or the scan found no bulk IN or no
// bulk OUT pipe. What it did open stays in the record for closeTransport.
bool openWinUsbTransport(Channel& channel, const std::wstring& devicePath);

// Opens the read and write pipe files; false when either did not open (both
// closed again then). Throws when memory for the pipe names runs out, before
// anything is opened.
bool openPipeTransport(Channel& channel, const std::wstring& devicePath);

// Releases the WinUSB interface and device file, or closes the pipe files.
void closeTransport(Channel& channel) noexcept;
