// Owns a POSIX descriptor and closes it, unless it is released first (handed
// on to an object that owns it from then on).
#pragma once

#include <utility>

#include <unistd.h>

namespace winport {

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace winport
