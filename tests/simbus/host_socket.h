// The host's end of the simulated bus, done with raw sockets, so the device
// side is tested on its own.
#pragma once

#include "temp_dir.h" // TempBus: a private bus folder per test

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;


class HostSocket {
public:
    // Connects to the socket at `path`; check connected()/error().
    explicit HostSocket(const std::string& path);
    ~HostSocket();
    HostSocket(HostSocket&& other) noexcept;
    HostSocket& operator=(HostSocket&&) = delete;
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    int error() const { return error_; } // errno of a failed connect
    void send(const Bytes& message);
    // The next message; empty when the device closed the connection, nullopt
    // when nothing came within the timeout.
    std::optional<Bytes> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when a message (or the end) is already queued.
    bool hasPending();
    void close();

private:
    int fd_ = -1;
    int error_ = 0;
};

// Connects and expects the device's greeting.
HostSocket openGreeted(const std::string& path);

Bytes tagged(std::uint8_t tag, std::uint32_t value);
Bytes tagged(std::uint8_t tag, const Bytes& payload = {});
// Names in a folder, "." and ".." left out; empty when it does not exist.
std::vector<std::string> folderNames(const std::string& path);
bool isSocket(const std::string& path);
