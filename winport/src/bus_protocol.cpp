#include "winport/bus_protocol.h"

#include "hook_point.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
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
    if (fd < 0)
        return -1;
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

int openBusFolder(const std::string& given, std::string& problem)
{
    problem.clear();
    if (given.empty()) {
        problem = "bus folder refused: the path is empty";
        return -1;
    }
    // "link/" would resolve the link before O_NOFOLLOW could see it.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        if (const int error = makeFolders(path); error != 0) {
            problem = "bus folder " + given + " cannot be made: " + std::strerror(error);
            return -1;
        }
        // Opened and checked all the same: someone else may have made it first.
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        const int error = errno;
        // Only words the refusal: nothing found by this name is used.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode))
            problem = refused(given, "it is a symbolic link");
        else if (error == ENOTDIR && ::lstat(path.c_str(), &named) == 0)
            problem = refused(given, "it is not a folder");
        else
            problem = refused(given, std::strerror(error));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        problem = refused(given, std::strerror(errno));
    else if (!S_ISDIR(info.st_mode))
        problem = refused(given, "it is not a folder");
    else if (info.st_uid != ::geteuid())
        problem = refused(given, "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                                     std::to_string(::geteuid()) + ")");
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        problem = refused(given, std::string("others may write to it (mode ") + mode + ")");
    }
    if (!problem.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string pathInFolder(int folder, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

bool peerIsThisUser(int fd)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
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

int holdPresence(int folder)
{
    // Made and locked under a hidden name, then put in place: a presence file
    // that shows unlocked is always a dead device's.
    constexpr const char* kMaking = ".present-new";
    const int made = ::openat(folder, kMaking, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0)
        return -1; // not ours to remove
    const int fd = lockedOrClosed(made);
    if (fd < 0) {
        const int error = errno;
        ::unlinkat(folder, kMaking, 0);
        errno = error;
        return -1;
    }
    if (::renameat2(folder, kMaking, folder, kPresenceFileName, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlinkat(folder, kMaking, 0);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int takePresence(int classFolder, const std::string& entryName)
{
    const std::string file = entryName + "/" + kPresenceFileName;
    const int fd = ::openat(classFolder, file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = ENOENT; // not a presence file: no device made this entry
        return -1;
    }
    WINPORT_BEFORE_TAKING_PRESENCE();
    return lockedOrClosed(fd);
}

} // namespace winport::bus
