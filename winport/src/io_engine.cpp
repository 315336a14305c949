#include "io_engine.h"

#include "bus_connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace winport::busio {
namespace {

bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

} // namespace

IoEngine& IoEngine::instance()
{
    static IoEngine* engine = new IoEngine; // never destroyed: its thread may outlive main()
    return *engine;
}

bool IoEngine::startLocked(DWORD& error)
{
    if (started_)
        return true;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    wakeFd_ = fd;
    started_ = true;
    return true;
}

void IoEngine::wake()
{
    const std::uint64_t one = 1;
    // Never blocks: the counter saturates long before a write would.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::uint64_t IoEngine::currentThreadToken()
{
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next++;
    return token;
}

IoEngine::Submitted IoEngine::submit(const ConnectionPtr& connection, HANDLE owner, void* buffer,
                                     DWORD size, OVERLAPPED* overlapped, bool atOnce,
                                     DWORD& error, DWORD& count)
{
    const std::uint64_t thread = currentThreadToken();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!startLocked(error))
            return Submitted::Refused;
        if (ownsLocked(overlapped)) {
            // One OVERLAPPED per transfer: a second would overwrite the first's result.
            error = ERROR_INVALID_PARAMETER;
            return Submitted::Refused;
        }
        bool queuedBehind = false;
        for (const Op& op : ops_)
            queuedBehind = queuedBehind || op.connection == connection;
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        ops_.push_back({connection, owner, buffer, size, overlapped, overlapped->hEvent, thread});
        if (atOnce && !queuedBehind) {
            tryingAtOnce_ = overlapped;
            serviceLocked(connection); // never blocks: it only takes what is there
            tryingAtOnce_ = nullptr;
            if (!ownsLocked(overlapped)) {
                const auto status = static_cast<DWORD>(overlapped->Internal);
                if (status != ERROR_SUCCESS) {
                    error = status;
                    return Submitted::Refused;
                }
                count = static_cast<DWORD>(overlapped->InternalHigh);
                return Submitted::Completed;
            }
        }
    }
    wake();
    return Submitted::Pending;
}

template <typename Match>
std::size_t IoEngine::cancelWhere(Match match)
{
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = ops_.begin(); it != ops_.end();) {
            const auto next = std::next(it);
            if (match(*it)) {
                completeLocked(it, ERROR_OPERATION_ABORTED, 0);
                ++count;
            }
            it = next;
        }
    }
    if (count > 0)
        wake(); // so the poll set drops sockets that no longer have reads
    return count;
}

std::size_t IoEngine::cancel(HANDLE owner, const OVERLAPPED* overlapped)
{
    return cancelWhere([&](const Op& op) {
        return op.owner == owner && (overlapped == nullptr || op.overlapped == overlapped);
    });
}

std::size_t IoEngine::cancel(const Connection* connection)
{
    return cancelWhere([&](const Op& op) { return op.connection.get() == connection; });
}

std::size_t IoEngine::cancelCurrentThreadReads()
{
    const std::uint64_t thread = currentThreadToken();
    return cancelWhere([&](const Op& op) { return op.thread == thread; });
}

void IoEngine::readResult(const OVERLAPPED* overlapped, ULONG_PTR& status, ULONG_PTR& count,
                       bool& pending)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status = overlapped->Internal;
    count = overlapped->InternalHigh;
    pending = ownsLocked(overlapped);
}

void IoEngine::waitUntilDone(const OVERLAPPED* overlapped)
{
    std::unique_lock<std::mutex> lock(mutex_);
    completed_.wait(lock, [&] { return !ownsLocked(overlapped); });
}

bool IoEngine::ownsLocked(const OVERLAPPED* overlapped) const
{
    for (const Op& op : ops_)
        if (op.overlapped == overlapped)
            return true;
    return false;
}

void IoEngine::completeLocked(OpList::iterator op, DWORD status, DWORD count)
{
    op->overlapped->Internal = status;
    op->overlapped->InternalHigh = count;
    // A read that fails at once is reported by its return value alone.
    const bool failedAtOnce = op->overlapped == tryingAtOnce_ && status != ERROR_SUCCESS;
    if (op->event != nullptr && !failedAtOnce)
        SetEvent(op->event); // a caller that closed its event gets no signal, as on Windows
    ops_.erase(op);
    completed_.notify_all();
}

void IoEngine::failAllLocked(const Connection* connection, DWORD status)
{
    for (auto it = ops_.begin(); it != ops_.end();) {
        const auto next = std::next(it);
        if (it->connection.get() == connection)
            completeLocked(it, status, 0);
        it = next;
    }
}

// Completes reads of `connection` while bytes or messages are waiting for them.
void IoEngine::serviceLocked(const ConnectionPtr& connection)
{
    const int fd = connection->fd();
    Connection::Leftover& rest = connection->leftover();
    for (;;) {
        auto op = ops_.begin();
        while (op != ops_.end() && op->connection != connection)
            ++op;
        if (op == ops_.end())
            return;

        // What an earlier transfer left over comes first, before any newer
        // message, a failure or the connection's end.
        if (rest.size() > 0) {
            const std::size_t n = std::min<std::size_t>(rest.size(), op->size);
            if (n > 0)
                std::memcpy(op->buffer, rest.bytes.data() + rest.begin, n);
            rest.begin += n;
            if (rest.size() == 0)
                rest.begin = rest.end = 0;
            completeLocked(op, ERROR_SUCCESS, static_cast<DWORD>(n));
            continue;
        }

        // The tag decides where the message goes: data that fits straight
        // into the caller's buffer, longer data into the connection's
        // leftover, anything else into `head` so a failure never scribbles
        // over the caller's data. MSG_TRUNC makes the peek return the whole
        // message's length.
        std::uint8_t head[5] = {};
        const ssize_t peeked = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (peeked < 0 && isTransient(errno))
            return;
        if (peeked <= 0) {
            failAllLocked(connection.get(), ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        if (head[0] == bus::kData) {
            const bool fits = static_cast<std::size_t>(peeked) - 1 <= op->size;
            std::uint8_t tag = 0;
            iovec parts[2] = {{&tag, 1}, {op->buffer, op->size}};
            if (!fits) {
                rest.bytes.resize(bus::kMaxTransfer);
                parts[1] = {rest.bytes.data(), rest.bytes.size()};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
            if (got < 0 && isTransient(errno))
                return;
            if (got <= 0) {
                failAllLocked(connection.get(), ERROR_DEVICE_NOT_CONNECTED);
                return;
            }
            const auto payload = static_cast<std::size_t>(got - 1);
            if (fits) {
                completeLocked(op, ERROR_SUCCESS, static_cast<DWORD>(payload));
                continue;
            }
            // A device never sends more than kMaxTransfer; anything past it is cut.
            const std::size_t n = std::min<std::size_t>(payload, op->size);
            if (n > 0)
                std::memcpy(op->buffer, rest.bytes.data(), n);
            rest.begin = n;
            rest.end = payload;
            completeLocked(op, ERROR_SUCCESS, static_cast<DWORD>(n));
            continue;
        }
        const ssize_t got = ::recv(fd, head, sizeof head, MSG_DONTWAIT);
        if (got < 0 && isTransient(errno))
            return;
        if (got <= 0) {
            failAllLocked(connection.get(), ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        // Anything but a well-formed failure message makes no sense here.
        const bool failure = head[0] == bus::kFailed && got == static_cast<ssize_t>(sizeof head);
        completeLocked(op, failure ? deviceError(head + 1) : ERROR_GEN_FAILURE, 0);
    }
}

void IoEngine::run()
{
    std::vector<pollfd> fds;
    std::vector<ConnectionPtr> polled; // held so no polled descriptor closes under poll()
    for (;;) {
        fds.clear();
        polled.clear();
        bool leftoverWaiting = false; // a read can complete without the socket
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fds.push_back({wakeFd_, POLLIN, 0});
            for (const Op& op : ops_) {
                bool seen = false;
                for (const ConnectionPtr& c : polled)
                    seen = seen || c == op.connection;
                if (!seen) {
                    polled.push_back(op.connection);
                    fds.push_back({op.connection->fd(), POLLIN, 0});
                    leftoverWaiting = leftoverWaiting || op.connection->leftover().size() > 0;
                }
            }
        }
        // Waits without end: every new read and every cancel writes wakeFd_.
        if (::poll(fds.data(), fds.size(), leftoverWaiting ? 0 : -1) < 0)
            continue; // EINTR; nothing else can fail with these arguments
        if (fds[0].revents != 0) {
            std::uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = 1; k < fds.size(); ++k)
            if (fds[k].revents != 0 || polled[k - 1]->leftover().size() > 0)
                serviceLocked(polled[k - 1]);
    }
}

} // namespace winport::busio
