#include "winport/bus_protocol.h"

#include "winport/test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winport::bus {
namespace {

std::string refused(const std::string& path, const std::string& why)
{
    return "bus folder " + path + " refused: " + why;
}

// Makes `path` and every missing folder above it, each with mode 0700.
// Returns 0 or the errno of the mkdir that failed.
int makeFolders(const std::string& path)
{
    std::size_t pos = 0;
    do {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        // An existing one is left as it is; only the last is checked, by the caller.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    } while (pos != std::string::npos);
    return 0;
}

// An open-file-description lock: held per open file, not per process, so
// that the devices of one process (and a probe beside them) do not share it,
// and released by the kernel when the last descriptor of it closes.
bool lockWhole(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno == EACCES || errno == EAGAIN)
        errno = EWOULDBLOCK;
    return false;
}

int lockedOrClosed(int fd)
{
    if (lockWhole(fd))
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

std::string endpointSocketName(std::uint8_t address)
{
    char name[8];
    std::snprintf(name, sizeof name, "ep%02x", address);
    return name;
}

std::string busDirectory()
{
    if (const char* dir = std::getenv("WINPORT_BUS_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/kovaflash-bus";
    return "/tmp/kovaflash-bus-" + std::to_string(::getuid());
}

std::string prepareBusFolder(const std::string& path)
{
    if (path.empty())
        return "bus folder refused: the path is empty";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return refused(path, std::strerror(errno));
        if (const int error = makeFolders(path); error != 0)
            return "bus folder " + path + " cannot be made: " + std::strerror(error);
        // Checked all the same: someone else may have made it first.
        if (::lstat(path.c_str(), &info) != 0)
            return refused(path, std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode))
        return refused(path, "it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return refused(path, "it is not a folder");
    if (info.st_uid != ::geteuid())
        return refused(path, "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                                 std::to_string(::geteuid()) + ")");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return refused(path, std::string("others may write to it (mode ") + mode + ")");
    }
    return {};
}

bool entryIsPresent(int entryFolder)
{
    const int fd = ::openat(entryFolder, kPresenceFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    struct flock probe {};
    probe.l_type = F_WRLCK; // conflicts with any lock, so any holder shows
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    const bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

int holdPresence(const std::string& folder)
{
    const std::string file = folder + "/" + kPresenceFileName;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    return lockedOrClosed(fd);
}

int takePresence(const std::string& folder)
{
    const std::string file = folder + "/" + kPresenceFileName;
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = ENOENT; // not a presence file: no device made this entry
        return -1;
    }
#ifdef WINPORT_TEST_HOOKS
    testhooks::runBeforeTakingPresence();
#endif
    return lockedOrClosed(fd);
}

} // namespace winport::bus
