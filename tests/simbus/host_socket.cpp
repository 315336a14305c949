/*
 * Acts as the host end of one device socket over a Unix seqpacket connection, sending and
 * receiving whole messages. openGreeted connects and consumes the device's greeting, so later
 * next() calls see only what follows it. The free helpers build tag-prefixed messages and list
 * folders for the tests' checks.
 */
#include "host_socket.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

HostSocket::HostSocket(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly its size is rejected and
    // no socket is made.
    if (path.size() >= sizeof addr.sun_path) {
        error_ = ENAMETOOLONG;
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so each recv returns one message as the device sent
    // it.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = errno;
        // The socket is closed so connected() reports false, while error() keeps the connect
        // errno.
        close();
    }
}

HostSocket::~HostSocket()
{
    close();
}

// The moved-from object gets -1, so its destructor closes nothing.
HostSocket::HostSocket(HostSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_)
{
}

void HostSocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Setting -1 makes a second close, or the destructor after close(), a no-op instead of closing
    // a reused descriptor number.
    fd_ = -1;
}

void HostSocket::send(const Bytes& message)
{
    ASSERT_TRUE(connected());
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    ASSERT_EQ(n, static_cast<ssize_t>(message.size())) << std::strerror(errno);
}

std::optional<Bytes> HostSocket::next(std::chrono::milliseconds timeout)
{
    if (!connected())
        return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and both give nullopt.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return std::nullopt;
    // Room for more than the device may ever send, to see if it oversteps.
    Bytes buffer(winport::bus::kMaxTransfer + 64);
    // recv returns 0 when the peer closed, which gives an empty message.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return Bytes{}; // reset: as good as closed
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

bool HostSocket::hasPending()
{
    // A zero timeout only checks and never waits.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

HostSocket openGreeted(const std::string& path)
{
    HostSocket host(path);
    EXPECT_TRUE(host.connected()) << path << ": errno " << host.error();
    EXPECT_EQ(host.next(), Bytes{winport::bus::kHello}) << path;
    return host;
}

// Little-endian, 5 bytes: the value 0x01020304 gives {tag, 0x04, 0x03, 0x02, 0x01}.
Bytes tagged(std::uint8_t tag, std::uint32_t value)
{
    return {tag, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes tagged(std::uint8_t tag, const Bytes& payload)
{
    Bytes message(1 + payload.size());
    message[0] = tag;
    std::copy(payload.begin(), payload.end(), message.begin() + 1);
    return message;
}

std::vector<std::string> folderNames(const std::string& path)
{
    std::vector<std::string> names;
    // The error_code form turns a missing folder into an empty loop instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isSocket(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symlink to a socket does not count.
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
