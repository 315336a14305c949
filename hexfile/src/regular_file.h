// Whether an open stream reads a regular file.
#pragma once

#include <cstdio>

// A firmware image is always a regular file; a pipe, a device or a socket
// could keep the reader waiting, or reading without end.
bool isRegularFile(std::FILE* file);
