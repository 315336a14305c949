#include "simbus/device.h"

#include "folder_ops.h"
#include "membership.h"
#include "unique_fd.h"
#include "winport/bus_protocol.h"
#include "winport/windows.h"
#include "winport/winusb.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace simbus {

namespace bus = winport::bus;

namespace {

static_assert(sizeof(bus::DeviceDescriptor) == 12 && sizeof(bus::EndpointDescriptor) == 5,
              "the descriptor answer is laid out byte by byte");

// A host that keeps opening without closing must not grow the poll set without
// end; past this the oldest connection of that socket is closed.
constexpr std::size_t kMaxConnectionsPerSocket = 32;

// Address that the OUT handler sees for the pipe driver's write pipe.
constexpr std::uint8_t kWritePipeAddress = 0x01;

enum class SocketKind { In, Out, DeviceFile };

struct Connection {
    explicit Connection(UniqueFd socket) : fd(std::move(socket)) {}
    // Held by shared_ptr: a sender on another thread keeps the descriptor
    // number from being reused while the serving thread drops the connection.
    UniqueFd fd;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Socket {
    std::string name;
    SocketKind kind;
    std::uint8_t address; // endpoint address (0x00/0x01 for the pipe driver)
    // Below: guarded by State::mu.
    std::optional<std::uint32_t> refusal;
    UniqueFd listener;
    std::vector<ConnectionPtr> connections; // oldest first
};

// Bound through the open folder, so the bus folder is not looked up by name again.
UniqueFd makeListener(int folder, const std::string& name)
{
    const std::string path = bus::pathInFolder(folder, name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throwErrno(ENAMETOOLONG, path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throwErrno(errno, "socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throwErrno(errno, "bind " + name);
    if (::listen(fd.get(), 16) != 0)
        throwErrno(errno, "listen " + name);
    return fd;
}

// Whether a connection's host has closed it (or died): its end is shut then,
// so this holds from the moment the host's close returns.
bool hostHasClosed(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    while (::poll(&p, 1, 0) < 0)
        if (errno != EINTR)
            return true;
    return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> tagged(std::uint8_t tag, std::uint32_t value)
{
    std::vector<std::uint8_t> message{tag};
    appendU32(message, value);
    return message;
}

// Never blocks: replies and greetings are small, and a host that leaves them
// unread past a full queue has broken the protocol.
bool sendNow(int fd, const std::vector<std::uint8_t>& message)
{
    for (;;) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n) == message.size();
        if (errno != EINTR)
            return false;
    }
}

std::vector<std::uint8_t> descriptorAnswer(const DeviceConfig& config)
{
    bus::DeviceDescriptor head{};
    head.speed = config.speed;
    const std::uint8_t interface[9] = {
        9, // bLength
        4, // bDescriptorType: interface
        config.interfaceNumber,
        config.alternateSetting,
        config.declaredEndpointCount.value_or(static_cast<std::uint8_t>(config.endpoints.size())),
        config.interfaceClassCode,
        config.interfaceSubClass,
        config.interfaceProtocol,
        config.interfaceString,
    };
    std::memcpy(head.interfaceDescriptor, interface, sizeof interface);
    head.failures = config.failures;
    head.endpointCount = static_cast<std::uint8_t>(config.endpoints.size());

    // Sized once up front: growing from one byte trips a false -Warray-bounds of GCC 12 at -O3.
    std::vector<std::uint8_t> out;
    out.reserve(1 + sizeof head + config.endpoints.size() * sizeof(bus::EndpointDescriptor));
    out.push_back(bus::kDescriptor);
    const auto* headBytes = reinterpret_cast<const std::uint8_t*>(&head);
    out.insert(out.end(), headBytes, headBytes + sizeof head);
    for (const Endpoint& ep : config.endpoints) {
        bus::EndpointDescriptor entry{};
        entry.pipeType = ep.pipeType;
        entry.address = ep.address;
        const std::uint8_t packetSize[2] = {static_cast<std::uint8_t>(ep.maxPacketSize),
                                            static_cast<std::uint8_t>(ep.maxPacketSize >> 8)};
        std::memcpy(&entry.maxPacketSize, packetSize, sizeof packetSize); // little-endian on any host
        entry.interval = ep.interval;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
        out.insert(out.end(), bytes, bytes + sizeof entry);
    }
    return out;
}

bool validEntryName(const std::string& name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The device's sockets, in the order they are served; `defaultIn` is set to
// the socket that IN transfers to address 0 go to, if any.
std::vector<Socket> socketsOf(const DeviceConfig& config, std::size_t& defaultIn)
{
    std::vector<Socket> sockets;
    if (config.interfaceClass == InterfaceClass::PipeDriver) {
        sockets.push_back({bus::kReadPipeName, SocketKind::In, 0x00, {}, {}, {}});
        sockets.push_back({bus::kWritePipeName, SocketKind::Out, kWritePipeAddress, {}, {}, {}});
        defaultIn = 0;
        return sockets;
    }
    if (config.endpoints.size() > 255)
        throw std::invalid_argument("simbus: more than 255 endpoints");
    sockets.push_back({bus::kDeviceFileName, SocketKind::DeviceFile, 0, {}, {}, {}});
    for (const Endpoint& ep : config.endpoints) {
        const std::string name = bus::endpointSocketName(ep.address);
        for (const Socket& s : sockets)
            if (s.name == name)
                throw std::invalid_argument("simbus: endpoint " + name + " given twice");
        const bool in = (ep.address & 0x80) != 0;
        sockets.push_back({name, in ? SocketKind::In : SocketKind::Out, ep.address, {}, {}, {}});
        if (in && ep.pipeType == UsbdPipeTypeBulk && defaultIn == SIZE_MAX)
            defaultIn = sockets.size() - 1;
    }
    return sockets;
}

DeviceConfig checked(DeviceConfig config)
{
    if (!validEntryName(config.entryName))
        throw std::invalid_argument("simbus: bad entry name '" + config.entryName + "'");
    // Its hidden folders and its name's lock file are file names too.
    if (config.entryName.size() > kMaxEntryNameLength)
        throw std::invalid_argument("simbus: the entry name '" + config.entryName + "' is longer than " +
                                    std::to_string(kMaxEntryNameLength) + " bytes");
    if (config.inSendTimeout.count() < 0)
        throw std::invalid_argument("simbus: negative inSendTimeout");
    return config;
}

} // namespace

struct Device::State {
    explicit State(DeviceConfig cfg);

    void join();
    void leave();
    void leaveLocked(); // under `lifecycle`
    void release();
    void stopServing();
    void serve();
    void acceptOn(std::size_t socket);
    bool startReader(std::size_t socket, const ConnectionPtr& connection);
    void readWrites(std::size_t socket, const ConnectionPtr& connection);
    bool service(std::size_t socket, const ConnectionPtr& connection, std::vector<std::uint8_t>& buffer, bool wait);
    void drop(std::size_t socket, const ConnectionPtr& connection);
    void refuseIfServingThread(const char* call) const;
    std::size_t socketIndex(const std::string& name) const;
    std::size_t inSocketIndex(std::uint8_t address) const;
    bool sendToHost(std::uint8_t address, iovec* parts, std::size_t count);

    // Fixed at construction.
    const DeviceConfig config;
    const std::vector<std::uint8_t> descriptor;
    std::size_t defaultIn = SIZE_MAX;

    std::mutex lifecycle; // one join()/leave()/release() at a time
    mutable std::mutex mu;
    std::condition_variable connectionsChanged;
    std::vector<Socket> sockets; // names, kinds and addresses fixed; the rest under mu
    std::shared_ptr<const OutHandler> handler;
    std::mutex handlerCalls; // one OUT handler call at a time, whichever connection
    bool present = false;
    bool stopping = false;

    // Live while present; touched only under `lifecycle` and by the serving thread.
    UniqueFd wake;
    std::thread server;
    // One per OUT connection: it waits in a blocking read rather than in the
    // serving thread's poll, so a transfer costs no poll of every descriptor.
    struct Reader {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Reader> readers;
    Membership membership; // under `lifecycle` only
};

namespace {
// The Device::State whose serving thread or OUT reader this is, if any.
thread_local const void* servingState = nullptr;

std::vector<std::string> namesOf(const std::vector<Socket>& sockets)
{
    std::vector<std::string> names;
    for (const Socket& s : sockets)
        names.push_back(s.name);
    return names;
}

std::string busFolderOf(const DeviceConfig& config)
{
    return config.busDir.empty() ? bus::busDirectory() : config.busDir;
}

} // namespace

Device::State::State(DeviceConfig cfg)
    : config(checked(std::move(cfg))),
      descriptor(descriptorAnswer(config)),
      sockets(socketsOf(config, defaultIn)),
      membership(busFolderOf(config),
                 config.interfaceClass == InterfaceClass::WinUsb ? bus::kWinUsbClassFolder
                                                                 : bus::kPipeDriverClassFolder,
                 config.entryName, namesOf(sockets), config.afterStep)
{
}

void Device::State::refuseIfServingThread(const char* call) const
{
    // The serving thread and the readers cannot wait for themselves to stop.
    if (servingState == this)
        throw std::logic_error(std::string("simbus: ") + call + " called from the OUT handler");
}

void Device::State::join()
{
    refuseIfServingThread("join");
    std::lock_guard<std::mutex> life(lifecycle);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (present)
            return;
    }
    const int entry = membership.prepare();
    try {
        std::vector<UniqueFd> listeners;
        for (const Socket& s : sockets)
            listeners.push_back(makeListener(entry, s.name));
        if (config.afterStep)
            config.afterStep(MembershipStep::SocketsBound);
        UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd)
            throwErrno(errno, "eventfd");
        {
            std::lock_guard<std::mutex> lock(mu);
            for (std::size_t i = 0; i < sockets.size(); ++i)
                sockets[i].listener = std::move(listeners[i]);
            stopping = false;
        }
        wake = std::move(wakeFd);
        try {
            server = std::thread([this] { serve(); });
            // Serving before the entry shows, so the first host open is answered.
            membership.place();
        } catch (...) {
            stopServing();
            throw;
        }
    } catch (...) {
        membership.abandon();
        throw;
    }
    std::lock_guard<std::mutex> lock(mu);
    present = true;
}

void Device::State::leave()
{
    refuseIfServingThread("leave");
    std::lock_guard<std::mutex> life(lifecycle);
    leaveLocked();
}

void Device::State::leaveLocked()
{
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!present)
            return;
        present = false;
    }
    membership.withdraw();
    stopServing();
    membership.close();
}

void Device::State::release()
{
    refuseIfServingThread("release");
    std::lock_guard<std::mutex> life(lifecycle);
    leaveLocked();
    membership.releaseName();
}

void Device::State::stopServing()
{
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
    }
    const std::uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (server.joinable())
        server.join();
    if (config.beforeConnectionsEnd)
        config.beforeConnectionsEnd();
    {
        // A write taken before the device left is answered before its
        // connection ends, as it was when one thread served every socket.
        std::lock_guard<std::mutex> calls(handlerCalls);
        std::lock_guard<std::mutex> lock(mu);
        for (Socket& s : sockets) {
            // shutdown, not close: a sendIn() on another thread may still hold
            // the descriptor; this wakes it and the host sees the end at once.
            // A reader's blocking read returns on it too.
            for (const ConnectionPtr& c : s.connections)
                ::shutdown(c->fd.get(), SHUT_RDWR);
            s.connections.clear();
            s.listener.reset();
        }
    }
    for (Reader& reader : readers)
        reader.thread.join();
    readers.clear();
    connectionsChanged.notify_all();
    wake.reset();
}

void Device::State::serve()
{
    servingState = this;
    std::vector<std::uint8_t> buffer(1 + bus::kMaxTransfer);
    struct Target {
        std::size_t socket;
        ConnectionPtr connection; // null: the listener
    };
    std::vector<pollfd> fds;
    std::vector<Target> targets;
    for (;;) {
        fds.clear();
        targets.clear();
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping)
                break;
            fds.push_back({wake.get(), POLLIN, 0});
            targets.push_back({SIZE_MAX, nullptr});
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                fds.push_back({sockets[i].listener.get(), POLLIN, 0});
                targets.push_back({i, nullptr});
                if (sockets[i].kind == SocketKind::Out)
                    continue; // their readers read them
                for (const ConnectionPtr& c : sockets[i].connections) {
                    fds.push_back({c->fd.get(), POLLIN, 0});
                    targets.push_back({i, c});
                }
            }
        }
        // Unbounded wait is fine: leave() always wakes it through `wake`.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count;
            while (::read(wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        for (std::size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            if (targets[k].connection)
                service(targets[k].socket, targets[k].connection, buffer, false);
            else
                acceptOn(targets[k].socket);
        }
    }
    servingState = nullptr;
}

void Device::State::acceptOn(std::size_t index)
{
    // An OUT connection is read by its reader, in blocking reads.
    const bool out = sockets[index].kind == SocketKind::Out;
    for (;;) {
        UniqueFd fd(::accept4(sockets[index].listener.get(), nullptr, nullptr,
                              out ? SOCK_CLOEXEC : SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: all taken
        }
        // Another user could reach the socket only through a folder left
        // open to them; such a host is no part of this user's bus.
        if (!bus::peerIsThisUser(fd.get()))
            continue;
        std::lock_guard<std::mutex> lock(mu);
        Socket& s = sockets[index];
        if (s.refusal) {
            sendNow(fd.get(), tagged(bus::kRefuse, *s.refusal));
            continue; // closing after the answer: the host still reads it first
        }
        if (s.kind == SocketKind::DeviceFile) {
            // One holder at a time, as WinUSB holds a device. A holder that
            // has closed may not have been noticed yet: look now.
            auto& held = s.connections;
            for (auto it = held.begin(); it != held.end();) {
                if (hostHasClosed((*it)->fd.get())) {
                    ::shutdown((*it)->fd.get(), SHUT_RDWR);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            if (!held.empty()) {
                sendNow(fd.get(), tagged(bus::kRefuse, ERROR_ACCESS_DENIED));
                continue;
            }
        }
        // Greeted under the lock, so no IN transfer can overtake the hello.
        if (!sendNow(fd.get(), {bus::kHello}))
            continue;
        if (s.connections.size() >= kMaxConnectionsPerSocket) {
            ::shutdown(s.connections.front()->fd.get(), SHUT_RDWR);
            s.connections.erase(s.connections.begin());
        }
        s.connections.push_back(std::make_shared<Connection>(std::move(fd)));
        if (out && !startReader(index, s.connections.back())) {
            ::shutdown(s.connections.back()->fd.get(), SHUT_RDWR);
            s.connections.pop_back();
            continue;
        }
        connectionsChanged.notify_all();
    }
}

// On the serving thread, under mu. False when no thread could be started.
bool Device::State::startReader(std::size_t index, const ConnectionPtr& connection)
{
    // Ended readers go now, so a host that opens again and again piles none up.
    // Past `done` a reader no longer takes mu.
    for (auto it = readers.begin(); it != readers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = readers.erase(it);
        } else {
            ++it;
        }
    }
    try {
        readers.reserve(readers.size() + 1);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, index, connection, done] {
            readWrites(index, connection);
            done->store(true);
        });
        readers.push_back({std::move(thread), std::move(done)});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void Device::State::readWrites(std::size_t index, const ConnectionPtr& connection)
{
    servingState = this;
    std::vector<std::uint8_t> buffer(1 + bus::kMaxTransfer);
    while (service(index, connection, buffer, true)) {
    }
}

// False once the connection is dropped. `wait`: a blocking read (a reader's).
bool Device::State::service(std::size_t index, const ConnectionPtr& connection,
                            std::vector<std::uint8_t>& buffer, bool wait)
{
    const int fd = connection->fd.get();
    // MSG_TRUNC reports the real length, so an oversize message is told apart
    // from one that just fits.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), wait ? MSG_TRUNC : MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (n <= 0) { // the host closed (or the connection broke)
        drop(index, connection);
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    const Socket& s = sockets[index];
    std::vector<std::uint8_t> reply;
    std::unique_lock<std::mutex> calls; // one OUT handler call and its answer at a time
    if (size > buffer.size()) {
        reply = tagged(bus::kFailed, ERROR_INVALID_PARAMETER);
    } else if (s.kind == SocketKind::Out && buffer[0] == bus::kWrite) {
        std::shared_ptr<const OutHandler> current;
        {
            std::lock_guard<std::mutex> lock(mu);
            current = handler;
        }
        // Held until the answer is sent, so that leaving cannot end the
        // connection between the handler and its answer.
        calls = std::unique_lock<std::mutex>(handlerCalls);
        OutReply answer = OutReply::accept(static_cast<std::uint32_t>(size - 1));
        if (current && *current) {
            try {
                answer = (*current)(s.address, buffer.data() + 1, size - 1);
            } catch (...) {
                answer = OutReply::fail(ERROR_GEN_FAILURE);
            }
        }
        reply = tagged(answer.ok ? bus::kAccepted : bus::kFailed, answer.value);
    } else if (s.kind == SocketKind::DeviceFile && buffer[0] == bus::kQueryDescriptor && size == 1) {
        reply = descriptor;
    } else {
        // Anything the device does not understand, on any socket, fails loudly.
        reply = tagged(bus::kFailed, ERROR_INVALID_PARAMETER);
    }
    const bool sent = sendNow(fd, reply);
    if (calls.owns_lock())
        calls.unlock();
    if (!sent) {
        drop(index, connection);
        return false;
    }
    return true;
}

void Device::State::drop(std::size_t index, const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(mu);
        auto& list = sockets[index].connections;
        list.erase(std::remove(list.begin(), list.end(), connection), list.end());
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    }
    connectionsChanged.notify_all();
}

std::size_t Device::State::socketIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i].name == name)
            return i;
    throw std::invalid_argument("simbus: no socket '" + name + "' on " + config.entryName);
}

std::size_t Device::State::inSocketIndex(std::uint8_t address) const
{
    if (address == 0) {
        if (defaultIn == SIZE_MAX)
            throw std::invalid_argument("simbus: " + config.entryName + " has no bulk IN endpoint");
        return defaultIn;
    }
    if (config.interfaceClass == InterfaceClass::WinUsb)
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (sockets[i].kind == SocketKind::In && sockets[i].address == address)
                return i;
    throw std::invalid_argument("simbus: " + config.entryName + " has no IN endpoint " +
                                bus::endpointSocketName(address));
}

bool Device::State::sendToHost(std::uint8_t address, iovec* parts, std::size_t count)
{
    const std::size_t index = inSocketIndex(address);
    ConnectionPtr target;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!present || sockets[index].connections.empty())
            return false;
        target = sockets[index].connections.back();
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += parts[i].iov_len;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;

    const auto deadline = std::chrono::steady_clock::now() + config.inSendTimeout;
    for (;;) {
        const ssize_t n = ::sendmsg(target->fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n) == total;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The host is not reading: wait for room, but not past the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{target->fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR)
            return false;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return false;
    }
}

NameInUse::NameInUse(std::string name, std::string entryPath)
    : std::system_error(EEXIST, std::generic_category()), name_(std::move(name)), entryPath_(std::move(entryPath)),
      message_("the name '" + name_ + "' is in use on the bus: a live device holds " + entryPath_)
{
}

Device::Device(DeviceConfig config) : state_(std::make_unique<State>(std::move(config))) {}

Device::~Device()
{
    state_->release();
}

void Device::join()
{
    state_->join();
}

void Device::leave()
{
    state_->leave();
}

void Device::release()
{
    state_->release();
}

bool Device::present() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->present;
}

std::string Device::devicePath() const
{
    return state_->membership.entryPath();
}

void Device::setOutHandler(OutHandler handler)
{
    auto shared = std::make_shared<const OutHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->handler = std::move(shared);
}

void Device::refuseOpen(const std::string& socketName, std::uint32_t error)
{
    const std::size_t index = state_->socketIndex(socketName);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->sockets[index].refusal = error;
}

void Device::acceptOpen(const std::string& socketName)
{
    const std::size_t index = state_->socketIndex(socketName);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->sockets[index].refusal.reset();
}

bool Device::sendIn(const void* data, std::size_t size, std::uint8_t endpointAddress)
{
    if (size > bus::kMaxTransfer)
        return false;
    std::uint8_t tag = bus::kData;
    iovec parts[2] = {{&tag, 1}, {const_cast<void*>(data), size}};
    return state_->sendToHost(endpointAddress, parts, size == 0 ? 1 : 2);
}

bool Device::failRead(std::uint32_t error, std::uint8_t endpointAddress)
{
    std::vector<std::uint8_t> message = tagged(bus::kFailed, error);
    iovec part{message.data(), message.size()};
    return state_->sendToHost(endpointAddress, &part, 1);
}

bool Device::waitForConnection(const std::string& socketName, std::chrono::milliseconds timeout)
{
    const std::size_t index = state_->socketIndex(socketName);
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->connectionsChanged.wait_for(
        lock, timeout, [&] { return !state_->sockets[index].connections.empty(); });
}

std::size_t Device::liveConnections(const std::string& socketName) const
{
    const std::size_t index = state_->socketIndex(socketName);
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->sockets[index].connections.size();
}

} // namespace simbus
