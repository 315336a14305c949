/*
 * Opens an image read-only and keeps it open only when the opened handle is a regular file; on
 * POSIX the descriptor is opened first, checked, and only then handed to the QFile.
 */
#include "regular_file_open.h"

#include "regularfile/regular_file.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#ifdef _WIN32

bool openRegularFile(QFile& file)
{
    // Opening a pipe or a device does not wait here; reading it might.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (!regularfile::isRegularFile(file.handle())) {
        file.close();
        return false;
    }
    return true;
}

#else

bool openRegularFile(QFile& file)
{
    const int fd = regularfile::openWithoutWaiting(QFile::encodeName(file.fileName()).constData());
    if (fd < 0)
        return false;
    // A refused descriptor, or one the QFile did not take, is closed here.
    if (!regularfile::isRegularFile(fd) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

#endif
