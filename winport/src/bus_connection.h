// A connection to one device socket (see winport/bus_io.h).
#pragma once

#include "winport/bus_io.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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

    // The part of an IN transfer that did not fit the read that took it;
    // following reads get it before any newer message. Used only under the
    // I/O engine's lock.
    struct Leftover {
        std::vector<std::uint8_t> bytes; // [begin, end) not yet delivered
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t size() const { return end - begin; }
    };
    Leftover& leftover() { return leftover_; }

private:
    Leftover leftover_;
    const int fd_;
    std::mutex transferMutex_;
};

// Connects to the device socket that the descriptor `socketFile` (opened
// with O_PATH | O_NOFOLLOW) names, as connectToDevice does once it has opened
// the name: ERROR_ACCESS_DENIED unless it is a socket.
ConnectionPtr connectToSocketFile(int socketFile);

// The error code of a device's failure message (4 bytes, little-endian) as
// the failed transfer reports it. A device may send any code, but a finished
// transfer on Windows never reports success or "still running" (the OVERLAPPED
// status of a running transfer, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING) as its
// failure: those become ERROR_GEN_FAILURE.
DWORD deviceError(const std::uint8_t* bytes);

} // namespace winport::busio
