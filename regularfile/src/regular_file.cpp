/*
 * Implements the non-waiting open and the regular-file test: on Windows the file type of the
 * descriptor's OS handle decides, and elsewhere the mode reported by fstat does.
 */
#include "regularfile/regular_file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace regularfile {

#ifdef _WIN32

bool isRegularFile(int descriptor)
{
    const intptr_t handle = _get_osfhandle(descriptor);
    return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK;
}

bool isRegularFile(std::FILE* stream)
{
    return stream != nullptr && isRegularFile(_fileno(stream));
}

#else

int openWithoutWaiting(const char* path)
{
    // O_NONBLOCK keeps a FIFO's open from waiting for a writer; the flag is cleared right after,
    // so reads on the descriptor block as usual.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // errno is saved before close, so the caller sees the cause of the fcntl failure and not
        // anything close sets.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool isRegularFile(int descriptor)
{
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFile(std::FILE* stream)
{
    return stream != nullptr && isRegularFile(::fileno(stream));
}

#endif

} // namespace regularfile
