// Opening a file without waiting in the open, and telling whether what was
// opened is a regular file. A firmware image is always a regular file: a
// FIFO, a device or a socket could keep its reader waiting, or reading
// without end. What counts is what was opened, not what the path named
// before: a file swapped in at the path is judged as it is.
#pragma once

#include <cstdio>

namespace regularfile {

#ifndef _WIN32
// Opens `path` read-only and close-on-exec, links followed, without waiting:
// a FIFO's open would wait for a writer. The descriptor returned reads and
// blocks as usual. -1 with errno set when the open fails. (On Windows no
// open waits, whatever the name leads to.)
int openWithoutWaiting(const char* path);
#endif

// Whether the open C runtime descriptor reads a regular file: a disk file on
// Windows, as opposed to a pipe or a character device (console, NUL).
bool isRegularFile(int descriptor);

// The same for the descriptor under an open stream.
bool isRegularFile(std::FILE* stream);

} // namespace regularfile
