#include "winport/wide_stdio.h"

#include "winport/text_mode_stream.h"
#include "winport/wide_path.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isRead(const std::string& mode)
{
    return !mode.empty() && mode[0] == 'r' && mode.find('+') == std::string::npos;
}

// True for a read-only mode without "b": the only mode that needs a text view.
bool isTextRead(const std::string& mode)
{
    return isRead(mode) && mode.find('b') == std::string::npos;
}

// Opening never waits on Windows, whatever the name leads to; a FIFO's open
// would wait here for a writer, so it opens without waiting and the
// descriptor then reads as usual.
int openForReading(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

std::FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int /*shareFlag*/)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const auto hostPath = winport::wideToHostPath(path);
    const auto hostMode = winport::wideToHostPath(mode);
    if (!hostPath || !hostMode) {
        errno = EINVAL;
        return nullptr;
    }
    if (!isRead(*hostMode)) {
        std::string binaryMode;
        for (char c : *hostMode)
            if (c != 't')
                binaryMode += c;
        return std::fopen(hostPath->c_str(), binaryMode.c_str());
    }
    const int fd = openForReading(hostPath->c_str());
    if (fd < 0)
        return nullptr;
    // Windows refuses to open a folder as a file stream; so do we.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return nullptr;
    }
    if (isTextRead(*hostMode))
        return winport::openTextModeStream(fd);
    std::FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}
