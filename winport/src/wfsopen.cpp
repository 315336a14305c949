#include "winport/wide_stdio.h"

#include "winport/text_mode_stream.h"
#include "winport/wide_path.h"

#include "regularfile/regular_file.h"

#include <cerrno>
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
    // Opening never waits on Windows, whatever the name leads to; a FIFO
    // opens at once here too, and the descriptor then reads as usual.
    const int fd = regularfile::openWithoutWaiting(hostPath->c_str());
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
