// Opening an image file for reading without ever waiting in the open.
#pragma once

#include <QFile>

// Opens `file` (made on its path) read-only when the path names a regular
// file, symbolic links followed. A FIFO, a device or a socket is refused
// without waiting for a writer and without a read: a firmware image is always
// a regular file. What is opened is what is checked, so a file swapped in
// after the path was looked at is refused too.
bool openRegularFile(QFile& file);
