// File-system steps that joining, leaving and clearing up share.
#pragma once

#include "unique_fd.h"

#include <string>
#include <vector>

namespace simbus {

[[noreturn]] void throwErrno(int error, const std::string& what);

// Whether the open file `fd` is the one at `name` in `folder` now.
bool sameFile(int fd, int folder, const std::string& name);

// Opens the folder `name` in `folder` for listing and locking, without
// following a symbolic link; empty with errno on failure.
UniqueFd openFolderAt(int folder, const std::string& name);

// The names in the open folder that start with "." ("." and ".." left out).
std::vector<std::string> hiddenNamesIn(int folder);

// An exclusive flock on `fd`, which follows the file through renames and is
// let go of when its last descriptor closes (or its process dies). Without
// `wait`: false, errno EWOULDBLOCK, while someone else holds it.
bool lockExclusive(int fd, bool wait);

// A flock on an open folder for a scope: shared (LOCK_SH) or exclusive (LOCK_EX).
class FolderLock {
public:
    FolderLock(int fd, int operation) noexcept;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_;
};

} // namespace simbus
