// A UNIX socket's file with nobody behind it, as a program that died leaves.
#pragma once

#include <string>

// Binds a socket at `path` and closes it again, leaving its file; false when
// the path does not fit a socket address or the bind fails.
bool makeSocketFile(const std::string& path);
