#include "bus_connection.h"

#include "fd_guard.h"
#include "hook_point.h"
#include "io_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace winport::busio {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> handshakeTimeoutMs{5000};

Clock::time_point handshakeDeadline()
{
    return Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs.load());
}

DWORD readU32(const std::uint8_t* bytes)
{
    return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
           static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

DWORD connectError(int error)
{
    switch (error) {
    case ENOENT:
    case ECONNREFUSED: // a socket file that nobody serves: the device is gone
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EPROTOTYPE: // a socket of another kind is not a device
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD transferError(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return ERROR_DEVICE_NOT_CONNECTED;
    case EMSGSIZE:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Waits until `fd` has a message or the deadline passes.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

ssize_t sendAll(int fd, msghdr& message)
{
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ssize_t receive(int fd, void* buffer, std::size_t size, int flags)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

DWORD deviceError(const std::uint8_t* bytes)
{
    switch (const DWORD error = readU32(bytes)) {
    case ERROR_SUCCESS: // would read as success
    case static_cast<DWORD>(STATUS_PENDING): // would read as still running
    case ERROR_IO_INCOMPLETE:
    case ERROR_IO_PENDING:
        return ERROR_GEN_FAILURE;
    default:
        return error;
    }
}

Connection::~Connection() { ::close(fd_); }

void Connection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::chrono::milliseconds setHandshakeTimeout(std::chrono::milliseconds timeout)
{
    return std::chrono::milliseconds(handshakeTimeoutMs.exchange(timeout.count()));
}

ConnectionPtr connectToDevice(int folder, const std::string& name)
{
    const FdGuard socketFile(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (socketFile.get() < 0) {
        SetLastError(connectError(errno));
        return nullptr;
    }
    return connectToSocketFile(socketFile.get());
}

ConnectionPtr connectToSocketFile(int socketFile)
{
    // A link, or anything but a socket, where a device socket should be is no
    // device; what was checked is what is connected to, through the descriptor.
    struct stat info {};
    if (::fstat(socketFile, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    WINPORT_BEFORE_CONNECTING_TO_DEVICE();
    const std::string hostPath = bus::pathThrough(socketFile);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (hostPath.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::memcpy(address.sun_path, hostPath.c_str(), hostPath.size() + 1);

    // Non-blocking, so neither a full accept queue nor a silent device holds
    // the caller past the deadline.
    FdGuard fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const auto deadline = handshakeDeadline();
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            SetLastError(connectError(errno));
            return nullptr;
        }
        if (Clock::now() >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the device's queue is full
    }
    // Another user's socket is no box of this user's bus, whatever it says.
    if (!bus::peerIsThisUser(fd.get())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    if (!waitReadable(fd.get(), deadline)) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return nullptr;
    }
    std::uint8_t greeting[5] = {};
    const ssize_t n = receive(fd.get(), greeting, sizeof greeting, MSG_DONTWAIT);
    if (n <= 0) {
        SetLastError(n == 0 || errno == ECONNRESET ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE);
        return nullptr;
    }
    if (greeting[0] == bus::kRefuse && n == static_cast<ssize_t>(sizeof greeting)) {
        SetLastError(deviceError(greeting + 1));
        return nullptr;
    }
    if (greeting[0] != bus::kHello) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    // Transfers block from here on (a write waits for its answer); the I/O
    // engine asks for non-blocking receives per call.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    return std::make_shared<Connection>(fd.release());
}

void disconnect(const ConnectionPtr& connection)
{
    if (!connection)
        return;
    IoEngine::instance().cancel(connection.get());
    connection->shutdown();
}

BOOL writeTransfer(const ConnectionPtr& connection, const void* data, DWORD size, DWORD* written)
{
    if (written != nullptr)
        *written = 0;
    if (size > bus::kMaxTransfer)
        return fail(ERROR_INVALID_PARAMETER);
    if (data == nullptr && size > 0)
        return fail(ERROR_INVALID_USER_BUFFER);

    std::lock_guard<std::mutex> lock(connection->transferMutex());
    const int fd = connection->fd();
    std::uint8_t tag = bus::kWrite;
    iovec parts[2] = {{&tag, 1}, {const_cast<void*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size == 0 ? 1 : 2;
    if (sendAll(fd, message) < 0)
        return fail(transferError(errno));

    // Like a USB write: done when the device says so, however long it takes.
    // A device that leaves closes the connection, which ends the wait.
    std::uint8_t answer[5] = {};
    const ssize_t n = receive(fd, answer, sizeof answer, 0);
    if (n <= 0)
        return fail(n == 0 ? ERROR_DEVICE_NOT_CONNECTED : transferError(errno));
    if (n != static_cast<ssize_t>(sizeof answer))
        return fail(ERROR_GEN_FAILURE);
    if (answer[0] == bus::kFailed)
        return fail(deviceError(answer + 1));
    if (answer[0] != bus::kAccepted)
        return fail(ERROR_GEN_FAILURE);
    if (written != nullptr)
        *written = std::min(readU32(answer + 1), size); // a device cannot take more than it got
    return TRUE;
}

BOOL startRead(const ConnectionPtr& connection, HANDLE owner, void* buffer, DWORD size,
               DWORD* read, OVERLAPPED* overlapped)
{
    if (read != nullptr)
        *read = 0;
    if (overlapped == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr && size > 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    if (WINPORT_FAULT(ReadRefused))
        return FALSE;
    // Windows clears the event when the transfer starts, so a caller may reuse it.
    if (overlapped->hEvent != nullptr && !ResetEvent(overlapped->hEvent))
        return FALSE;
    DWORD error = ERROR_SUCCESS;
    DWORD count = 0;
    switch (IoEngine::instance().submit(connection, owner, buffer, size, overlapped, true, error, count)) {
    case IoEngine::Submitted::Completed:
        if (read != nullptr)
            *read = count;
        return TRUE;
    case IoEngine::Submitted::Refused:
        return fail(error);
    case IoEngine::Submitted::Pending:
        break;
    }
    return fail(ERROR_IO_PENDING);
}

BOOL readTransfer(const ConnectionPtr& connection, HANDLE owner, void* buffer, DWORD size,
                  DWORD* read, OVERLAPPED* overlapped)
{
    if (read != nullptr)
        *read = 0;
    if (buffer == nullptr && size > 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    OVERLAPPED local{};
    OVERLAPPED* target = overlapped != nullptr ? overlapped : &local;
    if (target->hEvent != nullptr && !ResetEvent(target->hEvent))
        return FALSE;
    IoEngine& engine = IoEngine::instance();
    DWORD error = ERROR_SUCCESS;
    DWORD count = 0;
    if (engine.submit(connection, owner, buffer, size, target, false, error, count) ==
        IoEngine::Submitted::Refused)
        return fail(error);
    // Reads go through the engine even here, so they keep their order with
    // overlapped reads on the same socket and CancelIoEx still reaches them.
    engine.waitUntilDone(target);
    ULONG_PTR status = 0;
    ULONG_PTR transferred = 0;
    bool pending = false;
    engine.readResult(target, status, transferred, pending);
    if (read != nullptr)
        *read = static_cast<DWORD>(transferred);
    return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
}

std::optional<DeviceInfo> queryDescriptor(const ConnectionPtr& connection)
{
    constexpr std::size_t kHead = 1 + sizeof(bus::DeviceDescriptor);
    constexpr std::size_t kLargest = kHead + 255 * sizeof(bus::EndpointDescriptor);

    std::lock_guard<std::mutex> lock(connection->transferMutex());
    const int fd = connection->fd();
    std::uint8_t request = bus::kQueryDescriptor;
    iovec part{&request, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (sendAll(fd, message) < 0) {
        SetLastError(transferError(errno));
        return std::nullopt;
    }
    // Bounded, unlike a data transfer: a device answers this at once or not at all.
    if (!waitReadable(fd, handshakeDeadline())) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return std::nullopt;
    }
    std::array<std::uint8_t, kLargest + 1> answer{}; // one spare byte tells an over-long answer
    const ssize_t n = receive(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (n <= 0) {
        SetLastError(n == 0 ? ERROR_DEVICE_NOT_CONNECTED : transferError(errno));
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(n);
    if (answer[0] == bus::kFailed && size == 5) {
        SetLastError(deviceError(answer.data() + 1));
        return std::nullopt;
    }
    DeviceInfo info{};
    if (answer[0] != bus::kDescriptor || size < kHead) {
        SetLastError(ERROR_GEN_FAILURE);
        return std::nullopt;
    }
    std::memcpy(&info.descriptor, answer.data() + 1, sizeof info.descriptor);
    if (size != kHead + info.descriptor.endpointCount * sizeof(bus::EndpointDescriptor)) {
        SetLastError(ERROR_GEN_FAILURE);
        return std::nullopt;
    }
    info.endpoints.resize(info.descriptor.endpointCount);
    for (std::size_t i = 0; i < info.endpoints.size(); ++i)
        std::memcpy(&info.endpoints[i], answer.data() + kHead + i * sizeof(bus::EndpointDescriptor),
                    sizeof(bus::EndpointDescriptor));
    return info;
}

} // namespace winport::busio
