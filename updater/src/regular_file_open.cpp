#include "regular_file_open.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

bool openRegularFile(QFile& file)
{
    // Opening a pipe or a device does not wait here; reading it might.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const intptr_t handle = _get_osfhandle(file.handle());
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK) {
        file.close();
        return false;
    }
    return true;
}

#else

bool openRegularFile(QFile& file)
{
    const QByteArray name = QFile::encodeName(file.fileName());
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

#endif
