/*
 * Drives the box from the host side over one Unix seqpacket socket per connection. The constructor
 * connects to the OUT socket picked by interface class and waits for the hello greeting. send
 * frames a payload behind the write tag, and reply decodes the box's five-byte accepted or failed
 * answers, or reports a close or a timeout. Answers are read in order from the same socket, so
 * each send needs exactly one reply call. connectWithin retries construction until a greeting
 * arrives, and the packet builders, pattern, testConfig and enterBootLoader are the helpers the
 * box tests share.
 */
#include "box_host.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

namespace bus = winport::bus;
using namespace std::chrono_literals;

// Command payloads go out as they are, behind the write tag, and tests expect each to be accepted
// with its own length, for example 2 for this one.
const Bytes kBootLoaderCommand{0x10, 0x02};
const Bytes kEndProgrammingCommand{0x10, 0x01};
const Bytes kResetCommand{0x11};

// gtest calls this to print a Reply in failure messages; 'T' (timeout) and the '?' from an
// unexpected answer both fall through to "no answer".
void PrintTo(const Reply& reply, std::ostream* os)
{
    switch (reply.kind) {
    case 'A':
        *os << "accepted " << reply.value;
        return;
    case 'F':
        *os << "failed " << reply.value;
        return;
    case 'C':
        *os << "closed";
        return;
    default:
        *os << "no answer";
    }
}

namespace {

// Assembles four bytes least significant first, so {0x0F, 0x00, 0x00, 0x00} gives 15; the caller
// must supply four readable bytes.
std::uint32_t u32le(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// One message; empty when the box closed, nullopt on timeout.
std::optional<Bytes> receive(int fd, std::chrono::milliseconds timeout)
{
    // Zero (timeout) and a negative poll result both give nullopt, so a poll error reads as "no
    // answer in time".
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // Sized above the largest transfer so a whole seqpacket message fits in one recv.
    Bytes buffer(bus::kMaxTransfer + 64);
    // poll already reported data, so MSG_DONTWAIT only guards against blocking; an orderly
    // shutdown returns 0 and yields an empty buffer, the same "closed" signal as an error.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return Bytes{}; // reset: as good as closed
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

} // namespace

BoxHost::BoxHost(const std::string& devicePath, simbus::InterfaceClass cls)
{
    // WinUsb connects to the socket of endpoint 0x02, and every other class connects to the write
    // pipe.
    const std::string socket =
        cls == simbus::InterfaceClass::WinUsb ? bus::endpointSocketName(0x02) : std::string(bus::kWritePipeName);
    const std::string path = devicePath + "/" + socket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL; a path that is too long records
    // ENAMETOOLONG without opening a socket, so ready() stays false.
    if (path.size() >= sizeof addr.sun_path) {
        connectError_ = ENAMETOOLONG;
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so each recv in receive() returns exactly one box
    // message.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // While the box is off or away its entry is missing, and connect fails with ENOENT, which the
    // mode tests check through connectError(); a socket opened before a failed connect is still
    // closed by the destructor.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        connectError_ = errno;
        return;
    }
    // Waits up to kWait; only a first message equal to kHello makes the host ready, while a
    // timeout (nullopt) or a close (empty) compares unequal.
    const std::optional<Bytes> greeting = receive(fd_, kWait);
    ready_ = greeting == Bytes{bus::kHello};
}

BoxHost::~BoxHost()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The source gives up its descriptor, so only one destructor closes it; connectWithin and
// enterBootLoader return hosts through this.
BoxHost::BoxHost(BoxHost&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connectError_(other.connectError_), ready_(std::exchange(other.ready_, false))
{
}

void BoxHost::send(const Bytes& message)
{
    // The wire frame is the write tag followed by the payload, so {0x11} goes out as {kWrite,
    // 0x11}.
    Bytes wire(1 + message.size());
    wire[0] = bus::kWrite;
    std::copy(message.begin(), message.end(), wire.begin() + 1);
    // A box that already left makes this fail; reply() then reports the close.
    (void)::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
}

Reply BoxHost::reply(std::chrono::milliseconds timeout)
{
    // A timeout gets kind 'T', for which Reply has no factory.
    const std::optional<Bytes> answer = receive(fd_, timeout);
    if (!answer)
        return {'T', 0};
    if (answer->empty())
        return Reply::closed();
    // A valid answer is one tag byte plus a 32-bit little-endian value, and the tag byte becomes
    // the kind unchanged: {kAccepted, 0x0F, 0, 0, 0} gives kind kAccepted with value 15.
    if (answer->size() == 5 && ((*answer)[0] == bus::kAccepted || (*answer)[0] == bus::kFailed))
        return {static_cast<char>((*answer)[0]), u32le(answer->data() + 1)};
    // Fails the current test without aborting it, and returns '?', which equals no expected Reply.
    ADD_FAILURE() << "unexpected answer of " << answer->size() << " bytes, tag " << int((*answer)[0]);
    return {'?', 0};
}

bool BoxHost::closedWithin(std::chrono::milliseconds timeout)
{
    // Only a close gives true; a timeout gives false, and so does any message, which this call
    // consumes.
    const std::optional<Bytes> answer = receive(fd_, timeout);
    return answer && answer->empty();
}

std::optional<BoxHost> connectWithin(const std::string& devicePath, simbus::InterfaceClass cls,
                                     std::chrono::milliseconds timeout)
{
    // The deadline is checked only after an attempt, so at least one attempt always runs, and each
    // attempt may wait up to kWait for its greeting, so the total can overrun timeout by one
    // attempt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        BoxHost host(devicePath, cls);
        if (host.ready())
            return std::optional<BoxHost>(std::move(host));
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

Bytes packetWithLength(std::uint32_t address, std::uint16_t lengthField, std::uint8_t sequence, const Bytes& data)
{
    // The header is four fixed bytes, a big-endian address, a big-endian length and the sequence,
    // 11 bytes in all (four data bytes give accepted(15) in the tests); address 0x1000, eight
    // bytes, sequence 0 gives 31 03 80 01 00 00 10 00 00 08 00.
    Bytes message(boxsim::kPacketHeaderSize + data.size());
    const std::uint8_t header[boxsim::kPacketHeaderSize] = {0x31,
                                                          0x03,
                                                          0x80,
                                                          0x01,
                                                          static_cast<std::uint8_t>(address >> 24),
                                                          static_cast<std::uint8_t>(address >> 16),
                                                          static_cast<std::uint8_t>(address >> 8),
                                                          static_cast<std::uint8_t>(address),
                                                          static_cast<std::uint8_t>(lengthField >> 8),
                                                          static_cast<std::uint8_t>(lengthField),
                                                          sequence};
    std::copy(std::begin(header), std::end(header), message.begin());
    std::copy(data.begin(), data.end(), message.begin() + boxsim::kPacketHeaderSize);
    return message;
}

Bytes packet(std::uint32_t address, std::uint8_t sequence, const Bytes& data)
{
    // The length is cut to 16 bits; the tests stay at or below 1010 bytes.
    return packetWithLength(address, static_cast<std::uint16_t>(data.size()), sequence, data);
}

Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    // A seeded linear congruential generator, so the same size and seed always give the same
    // bytes; each byte takes bits 16 to 23 of the state.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

boxsim::BoxConfig testConfig(const std::string& busDir, simbus::InterfaceClass cls)
{
    boxsim::BoxConfig config;
    config.interfaceClass = cls;
    config.busDir = busDir;
    // Short delays let the tests wait out each trip off the bus quickly.
    config.bootDelay = 50ms;
    config.resetDelay = 50ms;
    return config;
}

const char* className(simbus::InterfaceClass cls)
{
    return cls == simbus::InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver";
}

BoxHost enterBootLoader(boxsim::Box& box, simbus::InterfaceClass cls)
{
    {
        BoxHost host(box.devicePath(), cls);
        EXPECT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    }
    // Failures here only EXPECT, so the returned host may not be ready and callers see the failure
    // on their own writes.
    EXPECT_TRUE(box.waitForMode(boxsim::Mode::BootLoader, kWait)) << boxsim::modeName(box.mode());
    BoxHost host(box.devicePath(), cls);
    EXPECT_TRUE(host.ready());
    return host;
}

void expectAccepted(BoxHost& host, const Bytes& message)
{
    // An accepted count equal to the message size means the box took it whole, for example 11 + 4
    // = 15 for a four-byte packet.
    EXPECT_EQ(host.write(message), Reply::accepted(message.size()));
}
