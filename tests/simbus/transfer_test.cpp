// What crosses the device's sockets: greetings, OUT and IN transfers, the
// descriptor answer, and how several connections and threads share a device.
#include "host_socket.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace bus = winport::bus;
using simbus::Device;
using simbus::DeviceConfig;
using simbus::InterfaceClass;
using simbus::OutReply;
using namespace std::chrono_literals;

namespace {

// Windows-style error code the device puts in a kFailed reply when a message is malformed or sent
// to a socket that does not take it; SimbusBadMessage expects exactly this value.
constexpr std::uint32_t kInvalidParameter = 87;
// Error code the device answers with when the OUT handler throws or calls leave() from its own
// thread; the handler's own replies never produce it in these tests.
constexpr std::uint32_t kGenFailure = 31;

// Every test builds its device from this, so all devices here use the entry name "box0" and differ
// only in interface class and bus folder; callers then adjust endpoints, timeouts or descriptor
// fields on the returned copy.
DeviceConfig configFor(InterfaceClass cls, const std::string& busDir)
{
    DeviceConfig config;
    config.interfaceClass = cls;
    config.entryName = "box0";
    config.busDir = busDir;
    return config;
}

// Connects to one of the device's sockets and consumes the kHello greeting, so the caller's next
// read sees the first real reply. It uses EXPECT rather than ASSERT because gtest's ASSERT macros
// only work in functions returning void.
HostSocket openGreeted(const Device& device, const std::string& name)
{
    HostSocket host(device.devicePath() + "/" + name);
    EXPECT_TRUE(host.connected()) << name << ": errno " << host.error();
    EXPECT_EQ(host.next(), Bytes{bus::kHello}) << name;
    return host;
}

// Opens `path` as another user, in a process of its own, and tells by its
// exit status what the device did: 0 closed the connection unanswered, 1 sent
// something, 2 the connection could not be made.
int openAsAnotherUser(const std::string& path)
{
    // The address is filled before fork so the child needs no allocation; strncpy leaves the last
    // byte of sun_path zero, so an over-long path is cut short rather than left unterminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const pid_t pid = ::fork();
    // Exit status 3 (could not change identity) and 4 (receive error or timeout) fall outside the
    // documented 0 to 2, so a test expecting 0 fails on them too.
    if (pid == 0) { // only system calls from here: other threads may hold locks
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(2);
        const timeval bound{30, 0}; // against a hang, not a margin: either answer comes at once
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // A single byte is enough: any greeting or refusal makes recv return a positive count,
        // while a close gives 0 or ECONNRESET, depending on whether the device shut the socket
        // with unread data pending.
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n > 0 ? 1 : n == 0 || errno == ECONNRESET ? 0 : 4);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all report -1, which matches none
    // of the meaningful exit codes.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Produces a deterministic, non-constant payload so a dropped, duplicated or shifted byte shows up
// in comparisons; byte i is (7i + 3) mod 256, e.g. byte 40 is 283 - 256 = 27, and the sequence
// repeats every 256 bytes.
Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Waits (bounded) for the device to notice the host's closes.
bool waitForLiveCount(const Device& device, const std::string& name, std::size_t count)
{
    // Connections are registered and dropped on the device's own threads, so the count is polled
    // rather than checked once; false after five seconds lets the caller ASSERT with a clear
    // failure instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device.liveConnections(name) != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The handler runs on the device's own threads; the test reads what it saw.
struct SeenWrites {
    // Guards writes, because the handler appends from device threads while the test thread reads
    // through taken().
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, Bytes>> writes;

    // The returned handler records every call's endpoint address and a copy of its payload, then
    // gives the same fixed reply, so one SeenWrites can serve any number of transfers.
    simbus::OutHandler answering(OutReply reply)
    {
        return [this, reply](std::uint8_t address, const std::uint8_t* data, std::size_t size) {
            std::lock_guard<std::mutex> lock(mu);
            writes.emplace_back(address, Bytes(data, data + size));
            return reply;
        };
    }
    // Returns a copy taken under the lock, so the caller can inspect it while device threads keep
    // appending.
    std::vector<std::pair<std::uint8_t, Bytes>> taken()
    {
        std::lock_guard<std::mutex> lock(mu);
        return writes;
    }
};

// --- opening -----------------------------------------------------------------

struct OpenCase {
    InterfaceClass cls;
    const char* socket;
};

// gtest calls this to print a parameter in failure messages, so a failing case is named by its
// socket rather than by raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.socket;
}

class SimbusOpen : public testing::TestWithParam<OpenCase> {};

// Runs once per socket kind: pipe files and each WinUSB socket must all keep refusals per socket
// name, across rejoining, and without disturbing existing connections.
TEST_P(SimbusOpen, RefusedOpenGetsTheErrorAndIsNotKeptWhileOthersStayServed)
{
    TempBus tempBus;
    Device device(configFor(GetParam().cls, tempBus.path()));
    device.join();
    const std::string name = GetParam().socket;
    // An open that is already live before the refusal is set must keep its connection; waiting for
    // the count of 1 makes the later checks compare against a registered connection.
    HostSocket before = openGreeted(device, name);
    ASSERT_TRUE(waitForLiveCount(device, name, 1));

    // refuseOpen only affects opens that arrive after it; the reply carries the given code, here
    // checked byte for byte through tagged().
    device.refuseOpen(name, 0xC0DE0005);
    HostSocket refused(device.devicePath() + "/" + name);
    ASSERT_TRUE(refused.connected());
    EXPECT_EQ(refused.next(), tagged(bus::kRefuse, 0xC0DE0005u));
    // An empty Bytes from next() means the device closed the socket after the refusal rather than
    // keeping it.
    EXPECT_EQ(refused.next(), Bytes{}) << "the device closes a refused open";
    EXPECT_EQ(device.liveConnections(name), 1u) << "the earlier open stays";
    // The refusal goes only to the new connection; the earlier host must receive nothing.
    EXPECT_FALSE(before.hasPending());

    // The refusal outlives leaving and rejoining the bus.
    device.leave();
    // leave() and join() remove and recreate the sockets, so this proves the refusal is held by
    // the device, not by the socket file.
    device.join();
    HostSocket afterRejoin(device.devicePath() + "/" + name);
    EXPECT_EQ(afterRejoin.next(), tagged(bus::kRefuse, 0xC0DE0005u));

    // acceptOpen undoes refuseOpen for later opens; the count returns to 1 only after the refused
    // and rejoined-refused hosts are gone.
    device.acceptOpen(name);
    HostSocket accepted = openGreeted(device, name);
    EXPECT_TRUE(waitForLiveCount(device, name, 1));
}

// The last argument names each instance after its socket, e.g. SimbusOpen/ep81, instead of a
// numeric index.
INSTANTIATE_TEST_SUITE_P(Simbus, SimbusOpen,
                         testing::Values(OpenCase{InterfaceClass::PipeDriver, "PIPE00"},
                                         OpenCase{InterfaceClass::PipeDriver, "PIPE01"},
                                         OpenCase{InterfaceClass::WinUsb, "device"},
                                         OpenCase{InterfaceClass::WinUsb, "ep81"},
                                         OpenCase{InterfaceClass::WinUsb, "ep02"}),
                         [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.socket); });

// The refusal is set before join(), so it must also apply to sockets created later, and only to
// the one named; the other two sockets still greet.
TEST(SimbusOpening, RefusingOneSocketLeavesTheOthersOpen)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.refuseOpen("ep81", 5);
    device.join();
    openGreeted(device, "device");
    openGreeted(device, "ep02");
}

// With nobody connected, the short wait must time out; the second wait runs on another thread and
// must return true as soon as openGreeted's connection is registered, well before its five
// seconds.
TEST(SimbusOpening, WaitForConnectionWakesOnOpenAndTimesOutWithout)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::PipeDriver, tempBus.path()));
    device.join();
    EXPECT_FALSE(device.waitForConnection("PIPE00", 20ms));

    auto waiting = std::async(std::launch::async, [&] { return device.waitForConnection("PIPE00", 5s); });
    HostSocket host = openGreeted(device, "PIPE00");
    EXPECT_TRUE(waiting.get());
}

// The device file differs from endpoints: a second open while one host holds it is refused with
// code 5 and closed, and the holder keeps getting descriptor answers.
TEST(SimbusOpening, TheDeviceFileTakesOneHostAtATimeAndIsFreeTheMomentItCloses)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.join();
    for (int round = 0; round < 3; ++round) {
        // holder is declared inside the loop, so it closes at the end of each round; three rounds
        // show the slot frees on close.
        HostSocket holder = openGreeted(device, "device");
        HostSocket denied(device.devicePath() + "/device");
        ASSERT_TRUE(denied.connected());
        EXPECT_EQ(denied.next(), tagged(bus::kRefuse, 5u)) << "ERROR_ACCESS_DENIED";
        EXPECT_EQ(denied.next(), Bytes{});
        holder.send(Bytes{bus::kQueryDescriptor});
        const std::optional<Bytes> answer = holder.next();
        ASSERT_TRUE(answer && !answer->empty());
        EXPECT_EQ(answer->front(), bus::kDescriptor) << "the holder is still served";
        // The next round opens right after this close, without waiting for
        // the device to notice it.
    }
}

// Two devices of different classes share one bus folder, and every pipe and endpoint socket
// accepts two hosts at once; each openGreeted checks the greeting, so a refused second open would
// fail there.
TEST(SimbusOpening, PipeFilesAndEndpointsTakeSeveralHosts)
{
    TempBus tempBus;
    Device pipes(configFor(InterfaceClass::PipeDriver, tempBus.path()));
    Device usb(configFor(InterfaceClass::WinUsb, tempBus.path()));
    pipes.join();
    usb.join();
    std::vector<HostSocket> hosts;
    for (int i = 0; i < 2; ++i) {
        for (const char* name : {"PIPE00", "PIPE01"})
            hosts.push_back(openGreeted(pipes, name));
        for (const char* name : {"ep81", "ep02"})
            hosts.push_back(openGreeted(usb, name));
    }
}

// The first part checks that the device notices closes: each host leaves scope before the next
// opens, and at the end no connection is counted.
TEST(SimbusOpening, HostClosesAreDroppedAndOpensAreBounded)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.join();
    for (int i = 0; i < 3; ++i) {
        HostSocket host = openGreeted(device, "ep02");
        ASSERT_TRUE(waitForLiveCount(device, "ep02", 1));
    }
    EXPECT_TRUE(waitForLiveCount(device, "ep02", 0));

    // A host that never closes cannot grow the device without end: the oldest goes.
    std::vector<HostSocket> hosts;
    // Forty unclosed hosts on one endpoint go over whatever limit the device keeps; the oldest
    // must find its socket closed (empty next), and fewer than forty stay counted.
    for (int i = 0; i < 40; ++i)
        hosts.push_back(openGreeted(device, "ep02"));
    EXPECT_EQ(hosts.front().next(), Bytes{});
    EXPECT_LT(device.liveConnections("ep02"), 40u);
    // The newest connection must still work after the pruning; with no handler set, the default
    // accepts the two bytes.
    hosts.back().send(tagged(bus::kWrite, Bytes{1, 2}));
    EXPECT_EQ(hosts.back().next(), tagged(bus::kAccepted, 2u));
}

// --- OUT transfers -----------------------------------------------------------

struct WriteCase {
    const char* label;
    InterfaceClass cls;
    const char* socket;
    // The address the handler receives, which differs from the socket: PIPE01 is seen as 0x01,
    // ep02 as 0x02.
    std::uint8_t address;             // as the handler must see it
    // nullopt leaves the handler unset, so the device's default reply is tested; otherwise
    // SeenWrites answers with this reply.
    std::optional<OutReply> handler;  // none: the device's default
    std::size_t size;
    // The exact bytes the host must read back for each write, kind tag included.
    Bytes answer;
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusWrite : public testing::TestWithParam<WriteCase> {};

// Sends the same write twice on one connection and expects the same answer both times, then checks
// that the handler saw the right address and an unchanged payload.
TEST_P(SimbusWrite, IsAnsweredAsTheHandlerSays)
{
    const WriteCase& c = GetParam();
    TempBus tempBus;
    Device device(configFor(c.cls, tempBus.path()));
    SeenWrites seen;
    if (c.handler)
        device.setOutHandler(seen.answering(*c.handler));
    device.join();
    HostSocket host = openGreeted(device, c.socket);
    const Bytes payload = pattern(c.size);

    for (int round = 0; round < 2; ++round) { // the connection keeps working
        host.send(tagged(bus::kWrite, payload));
        EXPECT_EQ(host.next(), c.answer);
    }
    if (c.handler) {
        const auto writes = seen.taken();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].first, c.address);
        // Compared with == inside EXPECT_TRUE so that a mismatch of up to kMaxTransfer bytes
        // prints only its size rather than the whole buffer.
        EXPECT_TRUE(writes[0].second == payload) << "payload differs, size " << writes[0].second.size();
    }
}

// Cases cover the default and handler replies on both classes; short counts (3 of 10) and counts
// beyond the size (1000 of 10) reported unchanged; a failure code; an empty write; and writes of
// exactly kMaxTransfer bytes.
INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusWrite,
    testing::Values(
        WriteCase{"PipeDefaultTakesAll", InterfaceClass::PipeDriver, "PIPE01", 0x01, std::nullopt, 10,
                  tagged(bus::kAccepted, 10u)},
        WriteCase{"PipeHandlerSeesAddress01", InterfaceClass::PipeDriver, "PIPE01", 0x01, OutReply::accept(10),
                  10, tagged(bus::kAccepted, 10u)},
        WriteCase{"EndpointAccepted", InterfaceClass::WinUsb, "ep02", 0x02, OutReply::accept(64), 64,
                  tagged(bus::kAccepted, 64u)},
        WriteCase{"ShortWrite", InterfaceClass::WinUsb, "ep02", 0x02, OutReply::accept(3), 10,
                  tagged(bus::kAccepted, 3u)},
        WriteCase{"CountBeyondSizePassesThrough", InterfaceClass::WinUsb, "ep02", 0x02, OutReply::accept(1000), 10,
                  tagged(bus::kAccepted, 1000u)},
        WriteCase{"Failed", InterfaceClass::WinUsb, "ep02", 0x02, OutReply::fail(31), 10, tagged(bus::kFailed, 31u)},
        WriteCase{"Empty", InterfaceClass::WinUsb, "ep02", 0x02, OutReply::accept(0), 0,
                  tagged(bus::kAccepted, 0u)},
        WriteCase{"LargestDefault", InterfaceClass::WinUsb, "ep02", 0x02, std::nullopt, bus::kMaxTransfer,
                  tagged(bus::kAccepted, static_cast<std::uint32_t>(bus::kMaxTransfer))},
        WriteCase{"LargestHandled", InterfaceClass::PipeDriver, "PIPE01", 0x01,
                  OutReply::accept(bus::kMaxTransfer), bus::kMaxTransfer,
                  tagged(bus::kAccepted, static_cast<std::uint32_t>(bus::kMaxTransfer))}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

// With three endpoints configured as {type, address}, each write must reach the handler tagged
// with its own endpoint's address; since each send waits for its answer, the handler records 0x04
// first and 0x02 second.
TEST(SimbusWriting, ReachesTheHandlerOfItsOwnEndpoint)
{
    TempBus tempBus;
    DeviceConfig config = configFor(InterfaceClass::WinUsb, tempBus.path());
    config.endpoints = {{2, 0x81}, {2, 0x02}, {2, 0x04}};
    Device device(config);
    SeenWrites seen;
    device.setOutHandler(seen.answering(OutReply::accept(1)));
    device.join();
    HostSocket ep04 = openGreeted(device, "ep04");
    HostSocket ep02 = openGreeted(device, "ep02");
    ep04.send(tagged(bus::kWrite, Bytes{4}));
    ASSERT_EQ(ep04.next(), tagged(bus::kAccepted, 1u));
    ep02.send(tagged(bus::kWrite, Bytes{2}));
    ASSERT_EQ(ep02.next(), tagged(bus::kAccepted, 1u));
    const auto writes = seen.taken();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (std::pair<std::uint8_t, Bytes>{0x04, {4}}));
    EXPECT_EQ(writes[1], (std::pair<std::uint8_t, Bytes>{0x02, {2}}));
}

struct BadMessageCase {
    const char* label;
    InterfaceClass cls;
    const char* socket;
    Bytes message;
};

void PrintTo(const BadMessageCase& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusBadMessage : public testing::TestWithParam<BadMessageCase> {};

// Each malformed or misdirected message must get kFailed with kInvalidParameter, must not call the
// handler, and must leave the connection open for further use.
TEST_P(SimbusBadMessage, FailsWithInvalidParameterAndNeverReachesTheHandler)
{
    const BadMessageCase& c = GetParam();
    TempBus tempBus;
    Device device(configFor(c.cls, tempBus.path()));
    SeenWrites seen;
    device.setOutHandler(seen.answering(OutReply::accept(0)));
    device.join();
    HostSocket host = openGreeted(device, c.socket);
    host.send(c.message);
    EXPECT_EQ(host.next(), tagged(bus::kFailed, kInvalidParameter));
    EXPECT_TRUE(seen.taken().empty());
    EXPECT_EQ(device.liveConnections(c.socket), 1u) << "a bad message does not cost the connection";
}

// Oversize means one byte over kMaxTransfer. The other cases send an unknown tag, put a write on
// the device file or an IN socket, send a query with a trailing byte, or send a query to an OUT
// endpoint.
INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusBadMessage,
    testing::Values(
        BadMessageCase{"OversizeWrite", InterfaceClass::WinUsb, "ep02", tagged(bus::kWrite, pattern(bus::kMaxTransfer + 1))},
        BadMessageCase{"OversizePipeWrite", InterfaceClass::PipeDriver, "PIPE01",
                       tagged(bus::kWrite, pattern(bus::kMaxTransfer + 1))},
        BadMessageCase{"UnknownTagOnOut", InterfaceClass::WinUsb, "ep02", Bytes{'Z', 1}},
        BadMessageCase{"WriteOnDeviceFile", InterfaceClass::WinUsb, "device", tagged(bus::kWrite, Bytes{1})},
        BadMessageCase{"QueryWithTrailingBytes", InterfaceClass::WinUsb, "device", Bytes{bus::kQueryDescriptor, 0}},
        BadMessageCase{"QueryOnOut", InterfaceClass::WinUsb, "ep02", Bytes{bus::kQueryDescriptor}},
        BadMessageCase{"WriteOnInEndpoint", InterfaceClass::WinUsb, "ep81", tagged(bus::kWrite, Bytes{1})},
        BadMessageCase{"WriteOnReadPipe", InterfaceClass::PipeDriver, "PIPE00", tagged(bus::kWrite, Bytes{1})}),
    [](const testing::TestParamInfo<BadMessageCase>& info) { return info.param.label; });

// The handler throws on payload 't' and calls leave() on 'l'; both must fail only that transfer
// with kGenFailure, leave the device present and keep the connection serving, as the final "ok"
// write shows.
TEST(SimbusWriting, HandlerThatThrowsOrTriesToLeaveFailsOnlyThatTransfer)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.setOutHandler([&](std::uint8_t, const std::uint8_t* data, std::size_t size) -> OutReply {
        if (size == 1 && data[0] == 't')
            throw std::runtime_error("handler broke");
        if (size == 1 && data[0] == 'l')
            device.leave(); // the handler's thread cannot stop itself
        return OutReply::accept(static_cast<std::uint32_t>(size));
    });
    device.join();
    HostSocket host = openGreeted(device, "ep02");
    host.send(tagged(bus::kWrite, Bytes{'t'}));
    EXPECT_EQ(host.next(), tagged(bus::kFailed, kGenFailure));
    host.send(tagged(bus::kWrite, Bytes{'l'}));
    EXPECT_EQ(host.next(), tagged(bus::kFailed, kGenFailure));
    EXPECT_TRUE(device.present());
    host.send(tagged(bus::kWrite, Bytes{'o', 'k'}));
    EXPECT_EQ(host.next(), tagged(bus::kAccepted, 2u));
}

// A box leaves the bus on its own thread as soon as a write asks it to: the
// write that asked is still answered before its connection ends, even when
// its handler returns only once the leaving has come that far.
TEST(SimbusWriting, AWriteThatMakesTheDeviceLeaveIsStillAnswered)
{
    // The condition variable and flags coordinate three parties: the handler, the leaver thread
    // and the beforeConnectionsEnd hook that leave() runs.
    TempBus tempBus;
    std::mutex mu;
    std::condition_variable changed;
    bool leaveAsked = false;
    bool connectionsEnding = false;
    bool ending = false;
    int leaves = 0;
    DeviceConfig config = configFor(InterfaceClass::WinUsb, tempBus.path());
    // leave() calls this hook before it closes connections; the handler blocks until then, so its
    // answer is produced only after the leaving has started.
    config.beforeConnectionsEnd = [&] {
        std::lock_guard<std::mutex> lock(mu);
        connectionsEnding = true;
        changed.notify_all();
    };
    Device device(config);
    // leave() cannot be called from the handler's thread, so this thread does it on request. It
    // drops mu around leave() because the hook above takes mu, and holding it would deadlock.
    std::thread leaver([&] {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            changed.wait(lock, [&] { return leaveAsked || ending; });
            if (ending)
                return;
            leaveAsked = false;
            lock.unlock();
            device.leave();
            lock.lock();
            ++leaves;
            changed.notify_all();
        }
    });
    // The handler asks for a leave, then holds the write until connections are about to end, which
    // forces the answer to race with the shutdown every round.
    device.setOutHandler([&](std::uint8_t, const std::uint8_t*, std::size_t size) {
        std::unique_lock<std::mutex> lock(mu);
        leaveAsked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return connectionsEnding; });
        return OutReply::accept(static_cast<std::uint32_t>(size));
    });
    // Twenty rounds of join, write and leave make a lost answer likely to show; connectionsEnding
    // is cleared first so each round's handler waits for that round's own leave.
    for (int round = 1; round <= 20; ++round) {
        {
            std::lock_guard<std::mutex> lock(mu);
            connectionsEnding = false;
        }
        device.join();
        HostSocket host = openGreeted(device, "ep02");
        host.send(tagged(bus::kWrite, Bytes{'l'}));
        const std::optional<Bytes> answer = host.next();
        EXPECT_EQ(answer, tagged(bus::kAccepted, 1u)) << "round " << round;
        std::unique_lock<std::mutex> lock(mu);
        // Waiting for this round's leave to finish keeps the next join() from running while
        // leave() is still under way.
        changed.wait(lock, [&] { return leaves == round; });
        // After a missing or wrong answer the loop stops, so a single failure is not repeated
        // nineteen times.
        if (answer != tagged(bus::kAccepted, 1u))
            break;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        ending = true;
    }
    changed.notify_all();
    leaver.join();
}

// A handler may call sendIn from the device's thread, and the IN data reaches the ep81 host; here
// the payload 1, 2, 3 comes back reversed as 3, 2, 1.
TEST(SimbusWriting, HandlerMayAnswerWithInData)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.setOutHandler([&](std::uint8_t, const std::uint8_t* data, std::size_t size) {
        Bytes reversed(data, data + size);
        std::reverse(reversed.begin(), reversed.end());
        return device.sendIn(reversed.data(), reversed.size()) ? OutReply::accept(static_cast<std::uint32_t>(size))
                                                               : OutReply::fail(kGenFailure);
    });
    device.join();
    HostSocket in = openGreeted(device, "ep81");
    // sendIn returns false while the IN socket has no registered connection, so the write must
    // wait until ep81's host is counted.
    ASSERT_TRUE(device.waitForConnection("ep81", 5s));
    HostSocket out = openGreeted(device, "ep02");
    out.send(tagged(bus::kWrite, Bytes{1, 2, 3}));
    EXPECT_EQ(out.next(), tagged(bus::kAccepted, 3u));
    EXPECT_EQ(in.next(), tagged(bus::kData, Bytes{3, 2, 1}));
}

// Handlers can be swapped while a connection is open; each write uses whichever handler is set
// when it arrives, and nullptr brings back the default that accepts every byte.
TEST(SimbusWriting, NewHandlerTakesOverForLaterTransfers)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::PipeDriver, tempBus.path()));
    device.join();
    HostSocket host = openGreeted(device, "PIPE01");
    host.send(tagged(bus::kWrite, Bytes{1, 2}));
    EXPECT_EQ(host.next(), tagged(bus::kAccepted, 2u));
    device.setOutHandler([](std::uint8_t, const std::uint8_t*, std::size_t) { return OutReply::fail(5); });
    host.send(tagged(bus::kWrite, Bytes{1, 2}));
    EXPECT_EQ(host.next(), tagged(bus::kFailed, 5u));
    device.setOutHandler(nullptr); // back to taking everything
    host.send(tagged(bus::kWrite, Bytes{1, 2}));
    EXPECT_EQ(host.next(), tagged(bus::kAccepted, 2u));
}

// --- device file -------------------------------------------------------------

struct DescriptorCase {
    const char* label;
    // Each case edits a fresh config before the device is built; a plain function pointer is
    // enough because the lambdas capture nothing.
    void (*configure)(DeviceConfig&);
    Bytes answer;
};

void PrintTo(const DescriptorCase& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusDescriptor : public testing::TestWithParam<DescriptorCase> {};

// The query is sent twice, so answering it must not change anything that shapes the next answer.
TEST_P(SimbusDescriptor, AnswerIsLaidOutByteForByte)
{
    TempBus tempBus;
    DeviceConfig config = configFor(InterfaceClass::WinUsb, tempBus.path());
    GetParam().configure(config);
    Device device(config);
    device.join();
    HostSocket host = openGreeted(device, "device");
    for (int round = 0; round < 2; ++round) {
        host.send(Bytes{bus::kQueryDescriptor});
        EXPECT_EQ(host.next(), GetParam().answer);
    }
}

// Layout as the bytes show it: 'S', speed, the 9 and 4 of a USB interface descriptor header,
// interface number, alternate setting, declared endpoint count, class, subclass, protocol, string
// index, failure flags, number of endpoints, then five bytes per endpoint: type, address, max
// packet size low byte first, interval. For example {3, 0x83, 0x0040, 10} becomes 3, 0x83, 0x40,
// 0x00, 10.
INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusDescriptor,
    testing::Values(
        DescriptorCase{"Default", [](DeviceConfig&) {},
                       Bytes{'S', 3, /*interface*/ 9, 4, 0, 0, 2, 0xFF, 0, 0, 0, /*failures*/ 0, /*count*/ 2,
                             2, 0x81, 0x00, 0x02, 0, //
                             2, 0x02, 0x00, 0x02, 0}},
        DescriptorCase{"EverythingSet",
                       [](DeviceConfig& c) {
                           c.speed = 1;
                           c.interfaceNumber = 1;
                           c.alternateSetting = 2;
                           c.interfaceClassCode = 0xDC;
                           c.interfaceSubClass = 0xA0;
                           c.interfaceProtocol = 0xB0;
                           c.interfaceString = 4;
                           c.declaredEndpointCount = 5;
                           // Together these two flags appear as 0x05 in the expected failure byte.
                           c.failures = bus::kFailInitialize | bus::kFailInterfaceQuery;
                           // The declared count of 5 is reported as given even though only three
                           // endpoints follow, so the two counts are independent fields.
                           c.endpoints = {{3, 0x83, 0x0040, 10}, {2, 0x04, 0x0240, 0}, {1, 0x85, 0x13FF, 1}};
                       },
                       Bytes{'S', 1, 9, 4, 1, 2, 5, 0xDC, 0xA0, 0xB0, 4, 0x05, 3,
                             3, 0x83, 0x40, 0x00, 10, //
                             2, 0x04, 0x40, 0x02, 0,  //
                             1, 0x85, 0xFF, 0x13, 1}},
        DescriptorCase{"NoEndpoints", [](DeviceConfig& c) { c.endpoints.clear(); },
                       Bytes{'S', 3, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return info.param.label; });

// --- IN transfers ------------------------------------------------------------

struct InCase {
    const char* label;
    InterfaceClass cls;
    std::vector<simbus::Endpoint> endpoints;
    const char* socket;
    // Zero asks for the default IN socket; a nonzero value names an endpoint address explicitly.
    std::uint8_t address; // given to sendIn/failRead
};

void PrintTo(const InCase& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusIn : public testing::TestWithParam<InCase> {};

// Five calls are made before anything is read: data, empty data, a read failure, a transfer of the
// largest size, and one byte over it. The first four must arrive as separate framed messages in
// call order, and the oversize one must be refused and never sent.
TEST_P(SimbusIn, TransfersArriveFramedAndInOrder)
{
    const InCase& c = GetParam();
    TempBus tempBus;
    DeviceConfig config = configFor(c.cls, tempBus.path());
    config.endpoints = c.endpoints;
    Device device(config);
    device.join();
    HostSocket host = openGreeted(device, c.socket);
    ASSERT_TRUE(device.waitForConnection(c.socket, 5s));

    const Bytes largest = pattern(bus::kMaxTransfer);
    EXPECT_TRUE(device.sendIn("abc", 3, c.address));
    EXPECT_TRUE(device.sendIn(nullptr, 0, c.address));
    EXPECT_TRUE(device.failRead(0x000003E3, c.address));
    EXPECT_TRUE(device.sendIn(largest.data(), largest.size(), c.address));
    EXPECT_FALSE(device.sendIn(largest.data(), bus::kMaxTransfer + 1, c.address));

    EXPECT_EQ(host.next(), tagged(bus::kData, Bytes{'a', 'b', 'c'}));
    // An empty transfer still sends a message, consisting of the kData tag alone.
    EXPECT_EQ(host.next(), Bytes{bus::kData});
    EXPECT_EQ(host.next(), tagged(bus::kFailed, 0x3E3u));
    EXPECT_TRUE(host.next() == tagged(bus::kData, largest)) << "largest transfer mangled";
    EXPECT_FALSE(host.hasPending()) << "the oversize transfer must not be sent";
}

// The second case lists an OUT endpoint, an interrupt IN endpoint and two bulk IN endpoints, and
// the default goes to the first bulk IN, 0x81. Explicit addresses may name a bulk or an interrupt
// IN endpoint.
INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusIn,
    testing::Values(InCase{"ReadPipe", InterfaceClass::PipeDriver, {}, "PIPE00", 0},
                    InCase{"FirstBulkInByDefault", InterfaceClass::WinUsb, {{2, 0x02}, {3, 0x83}, {2, 0x81}, {2, 0x82}},
                           "ep81", 0},
                    InCase{"BulkByAddress", InterfaceClass::WinUsb, {{2, 0x81}, {2, 0x82}}, "ep82", 0x82},
                    InCase{"InterruptByAddress", InterfaceClass::WinUsb, {{2, 0x81}, {3, 0x83}}, "ep83", 0x83}),
    [](const testing::TestParamInfo<InCase>& info) { return info.param.label; });

// With two live hosts on ep81, IN data goes only to the newer one; once it closes and the device
// notices, data goes to the older one.
TEST(SimbusReading, GoesToTheMostRecentLiveConnection)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.join();
    HostSocket older = openGreeted(device, "ep81");
    // Held in an optional so it can be closed with reset() while older stays open.
    std::optional<HostSocket> newer(openGreeted(device, "ep81"));
    ASSERT_TRUE(waitForLiveCount(device, "ep81", 2));

    ASSERT_TRUE(device.sendIn("n", 1));
    EXPECT_EQ(newer->next(), (Bytes{bus::kData, 'n'}));
    EXPECT_FALSE(older.hasPending());

    newer.reset();
    ASSERT_TRUE(waitForLiveCount(device, "ep81", 1));
    ASSERT_TRUE(device.sendIn("o", 1));
    EXPECT_EQ(older.next(), (Bytes{bus::kData, 'o'}));
}

// sendIn and failRead return false, rather than queueing, whenever no live connection exists:
// before join(), before anyone opens ep81, and after the only host has closed.
TEST(SimbusReading, NothingIsSentWithoutAHost)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    EXPECT_FALSE(device.sendIn("x", 1)) << "not on the bus";
    device.join();
    EXPECT_FALSE(device.sendIn("x", 1)) << "nobody opened ep81";
    EXPECT_FALSE(device.failRead(5));
    {
        HostSocket host = openGreeted(device, "ep81");
        ASSERT_TRUE(device.waitForConnection("ep81", 5s));
    }
    ASSERT_TRUE(waitForLiveCount(device, "ep81", 0));
    EXPECT_FALSE(device.sendIn("x", 1)) << "the host closed it";
}

struct BadAddressCase {
    const char* label;
    InterfaceClass cls;
    std::vector<simbus::Endpoint> endpoints;
    std::uint8_t address;
};

void PrintTo(const BadAddressCase& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusInAddress : public testing::TestWithParam<BadAddressCase> {};

// The address is checked before the bus is touched, which is why the folder can be "/nonexistent"
// and join() is never called. An OUT address, an unconfigured address, a default request with no
// bulk IN endpoint (0x81 is type 3 here) and any address on a pipe driver all throw
// invalid_argument.
TEST_P(SimbusInAddress, ThatIsNoInSocketIsRejected)
{
    DeviceConfig config = configFor(GetParam().cls, "/nonexistent");
    config.endpoints = GetParam().endpoints;
    Device device(config);
    EXPECT_THROW(device.sendIn("x", 1, GetParam().address), std::invalid_argument);
    EXPECT_THROW(device.failRead(5, GetParam().address), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusInAddress,
    testing::Values(BadAddressCase{"OutEndpoint", InterfaceClass::WinUsb, {{2, 0x81}, {2, 0x02}}, 0x02},
                    BadAddressCase{"MissingEndpoint", InterfaceClass::WinUsb, {{2, 0x81}, {2, 0x02}}, 0x85},
                    BadAddressCase{"NoBulkInForDefault", InterfaceClass::WinUsb, {{3, 0x81}, {2, 0x02}}, 0},
                    BadAddressCase{"AddressOnPipeDriver", InterfaceClass::PipeDriver, {}, 0x81}),
    [](const testing::TestParamInfo<BadAddressCase>& info) { return info.param.label; });

// --- waiting and threads -----------------------------------------------------

// Fills the host's queue with largest transfers until sendIn gives up.
void fillUntilRefused(Device& device, std::atomic<int>& sent)
{
    // Only the default IN socket is used; the 1000-send cap ends the loop even if the host's queue
    // never fills.
    const Bytes big = pattern(bus::kMaxTransfer);
    for (int i = 0; i < 1000 && device.sendIn(big.data(), big.size()); ++i)
        ++sent;
}

// No one reads on the host side, so the socket buffer fills and a send must wait; with a 50ms
// limit the refused send takes at least that long, and the whole fill must stay well under five
// seconds.
TEST(SimbusThreads, SendInGivesUpWhenTheHostDoesNotRead)
{
    TempBus tempBus;
    DeviceConfig config = configFor(InterfaceClass::PipeDriver, tempBus.path());
    config.inSendTimeout = 50ms;
    Device device(config);
    device.join();
    HostSocket host = openGreeted(device, "PIPE00");
    ASSERT_TRUE(device.waitForConnection("PIPE00", 5s));

    std::atomic<int> sent{0};
    const auto start = std::chrono::steady_clock::now();
    fillUntilRefused(device, sent);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(sent.load(), 0);
    EXPECT_LT(sent.load(), 1000) << "the host's queue never filled";
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);

    // What did go through is intact and in order.
    EXPECT_TRUE(host.next() == tagged(bus::kData, pattern(bus::kMaxTransfer)));
}

TEST(SimbusThreads, LeaveWakesASenderWaitingForRoom)
{
    TempBus tempBus;
    DeviceConfig config = configFor(InterfaceClass::PipeDriver, tempBus.path());
    // The send timeout is set far above the test's five-second limit, so only leave() can free a
    // blocked sender in time.
    config.inSendTimeout = 20s;
    Device device(config);
    device.join();
    HostSocket host = openGreeted(device, "PIPE00");
    ASSERT_TRUE(device.waitForConnection("PIPE00", 5s));

    std::atomic<int> sent{0};
    auto sender = std::async(std::launch::async, [&] { fillUntilRefused(device, sent); });
    // Let it get stuck behind the full queue.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int last = -1;
    // The count is sampled every 20ms, and an unchanged sample taken 20ms after the last is taken
    // to mean the sender is blocked on the full queue.
    while (last != sent.load() && std::chrono::steady_clock::now() < deadline) {
        last = sent.load();
        std::this_thread::sleep_for(20ms);
    }
    const auto start = std::chrono::steady_clock::now();
    device.leave();
    EXPECT_EQ(sender.wait_for(5s), std::future_status::ready) << "sendIn stayed blocked after leave";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Four threads send 200 messages each while another thread keeps opening ep02 and writing; every
// message must arrive whole, and each thread's messages must arrive in its own order, though
// threads may interleave.
TEST(SimbusThreads, SendersOnManyThreadsKeepEachMessageWhole)
{
    TempBus tempBus;
    Device device(configFor(InterfaceClass::WinUsb, tempBus.path()));
    device.join();
    HostSocket in = openGreeted(device, "ep81");
    ASSERT_TRUE(device.waitForConnection("ep81", 5s));

    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread t sends 100 + 50t bytes all equal to t, then overwrites bytes 1 to 4 with
                // the index i. Byte 0 keeps t, so thread 3 sends 250 bytes beginning 3, i.
                Bytes message(100 + static_cast<std::size_t>(t) * 50, static_cast<std::uint8_t>(t));
                std::memcpy(message.data() + 1, &i, sizeof i);
                if (!device.sendIn(message.data(), message.size()))
                    ++failures;
            }
        });
    // Meanwhile the device is kept busy with OUT transfers.
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            HostSocket out(device.devicePath() + "/ep02");
            // A refused or failed open is skipped, since this thread only adds load and checks
            // nothing.
            if (out.next() != Bytes{bus::kHello})
                continue;
            out.send(tagged(bus::kWrite, Bytes{1}));
            out.next();
        }
    });

    int nextIndex[kThreads] = {};
    for (int received = 0; received < kThreads * kEach; ++received) {
        const std::optional<Bytes> message = in.next();
        // More than five bytes are needed for the tag, the thread byte and the four-byte index
        // read below.
        ASSERT_TRUE(message && message->size() > 5) << "after " << received << " messages";
        ASSERT_EQ((*message)[0], bus::kData);
        // The received byte 1 is payload byte 0, which is the sender's thread number; the index
        // starts at byte 2 because the kData tag shifts the payload by one.
        const int t = (*message)[1];
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(message->size(), 1 + 100 + static_cast<std::size_t>(t) * 50);
        int index;
        std::memcpy(&index, message->data() + 2, sizeof index);
        EXPECT_EQ(index, nextIndex[t]++) << "thread " << t;
    }
    for (std::thread& s : senders)
        s.join();
    writer.join();
    EXPECT_EQ(failures.load(), 0);
}

// Join and leave alternate twenty times while one thread keeps calling sendIn and another keeps
// opening ep81 and querying counts. The pass condition is no crash or hang, and release() leaving
// the WinUSB class folder empty.
TEST(SimbusThreads, JoinAndLeaveWhileOthersSendAndOpen)
{
    TempBus tempBus;
    DeviceConfig config = configFor(InterfaceClass::WinUsb, tempBus.path());
    config.inSendTimeout = 100ms;
    Device device(config);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done)
            device.sendIn("x", 1);
    });
    std::thread host([&] {
        while (!done) {
            HostSocket in(device.devicePath() + "/ep81");
            // The 10ms wait keeps the loop going whether or not the device is on the bus at that
            // moment.
            in.next(10ms);
            device.liveConnections("ep81");
        }
    });
    for (int i = 0; i < 20; ++i) {
        device.join();
        std::this_thread::sleep_for(2ms);
        device.leave();
    }
    done = true;
    sender.join();
    host.join();
    // release() must remove the device's entry from the class folder, so the folder lists no names
    // afterwards.
    device.release();
    EXPECT_EQ(folderNames(tempBus.path() + "/" + bus::kWinUsbClassFolder), std::vector<std::string>{});
}

TEST(SimbusPeer, AHostOfAnotherUserIsDroppedUnanswered)
{
    // Changing to another user id inside openAsAnotherUser needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as another user";
    TempBus bus;
    Device device(configFor(InterfaceClass::PipeDriver, bus.path()));
    device.join();
    // Left open to that user on purpose, as a careless folder would be.
    const std::string entry = device.devicePath();
    // 0711 lets any user pass through each folder without listing it, so the other user can reach
    // the socket by its full path.
    for (const std::string& folder : {bus.path(), bus.path() + "/" + bus::kPipeDriverClassFolder, entry})
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
    const std::string socket = entry + "/" + bus::kReadPipeName;
    // With the socket open to everyone, the file mode no longer stops the connect; the device
    // itself must turn the other user's host away.
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);

    // Exit status 0 means the connection was made and then closed with nothing sent, not even a
    // greeting or a refusal.
    EXPECT_EQ(openAsAnotherUser(socket), 0);
    // The dropped host must not be counted as a live connection.
    EXPECT_EQ(device.liveConnections(bus::kReadPipeName), 0u);
    HostSocket own = openGreeted(device, bus::kReadPipeName);
    EXPECT_TRUE(device.waitForConnection(bus::kReadPipeName, 5s)) << "this user's host is served";
}

} // namespace
