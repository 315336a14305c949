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

std::string pathInFolder(int folder, const std::string& name)
{
    return pathThrough(folder) + "/" + name;
}

std::string pathThrough(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
    const int made = ::openat(folder, kPresenceMakingName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0)
        return -1; // not ours to remove
    const int fd = lockedOrClosed(made);
    if (fd < 0) {
        const int error = errno;
        ::unlinkat(folder, kPresenceMakingName, 0);
        errno = error;
        return -1;
    }
    if (::renameat2(folder, kPresenceMakingName, folder, kPresenceFileName, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlinkat(folder, kPresenceMakingName, 0);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int takePresence(int classFolder, const std::string& entryName)
{
    // The entry is opened without following a link as well (ENOTDIR for a
    // link): one there would lead to another folder's presence file.
    const int entry = ::openat(classFolder, entryName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return -1;
    const int fd = ::openat(entry, kPresenceFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::close(entry);
    if (fd < 0) {
        errno = error;
        return -1;
    }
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
