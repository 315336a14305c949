// A connection to one device socket (see winport/bus_io.h).
#pragma once

#include "winport/bus_io.h"

#include <mutex>

namespace winport::busio {

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // One request and its answer at a time, so answers match their requests.
    std::mutex& transferMutex() { return transferMutex_; }
    // Ends the conversation now; the descriptor stays valid until the last
    // owner lets go, so a transfer on another thread fails instead of using
    // a reused descriptor number.
    void shutdown();

private:
    const int fd_;
    std::mutex transferMutex_;
};

} // namespace winport::busio
