/*
 * Small file-system helpers that work through descriptors rather than paths. Errors become
 * std::system_error, file identity is checked by device and inode, folders open without following
 * links, hidden names are listed through a fresh descriptor, and flock calls are retried across
 * signals. FolderLock keeps its flock for a scope and releases it only if taking it succeeded.
 */
#include "folder_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace simbus {

void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool sameFile(int fd, int folder, const std::string& name)
{
    struct stat held {};
    struct stat current {};
    // Both stats must succeed. With AT_SYMLINK_NOFOLLOW, a link now standing at `name` is compared
    // as itself, so a swapped-in link reads as a different file.
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

UniqueFd openFolderAt(int folder, const std::string& name)
{
    return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> hiddenNamesIn(int folder)
{
    std::vector<std::string> names;
    // A description of its own, so listing moves no position that `folder` shares.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' && name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

bool lockRetryingSignals(int fd, int operation)
{
    // EINTR restarts the call. Any other failure returns false and leaves errno for the caller,
    // for example EWOULDBLOCK under LOCK_NB.
    while (::flock(fd, operation) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

bool lockExclusive(int fd, bool wait)
{
    return lockRetryingSignals(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
}

FolderLock::FolderLock(int fd, int operation) noexcept : fd_(fd), held_(lockRetryingSignals(fd, operation)) {}

FolderLock::~FolderLock()
{
    if (held_)
        ::flock(fd_, LOCK_UN);
}

} // namespace simbus
