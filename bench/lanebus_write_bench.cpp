// Packets per second through lanebusWrite to a simulated box in another
// process (boxsim, WinUSB class, application mode: every write is taken),
// next to two bare-socket floors with the same bytes on the wire, each to a
// bench_socket_peer process over a SOCK_SEQPACKET socketpair:
//   BM_BareAckedSend   send kWrite + packet, wait for the 5-byte answer
//                      (what one lanebusWrite amounts to on the bus)
//   BM_BareSinkSend    send kWrite + packet, no answer (fire and forget)
// items/s of BM_LanebusWrite over those of the two floors gives the cost of
// lanebus + winport + the box against an acknowledged and against a
// fire-and-forget send. All three use wall time: the work spans two processes.
//
// The children are ended with SIGTERM and reaped when the benchmark ends,
// fails, or is interrupted by SIGINT, SIGTERM or SIGHUP.

#include "bench_main.h"

#include "lanebus/lanebus.h"
#include "winport/bus_protocol.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef LANEBUS_BENCH_BOXSIM
#error "LANEBUS_BENCH_BOXSIM must name the boxsim program"
#endif
#ifndef LANEBUS_BENCH_SOCKET_PEER
#error "LANEBUS_BENCH_SOCKET_PEER must name the bench_socket_peer program"
#endif
#ifndef LANEBUS_BENCH_LIB_DIR
#error "LANEBUS_BENCH_LIB_DIR must name the folder that holds winusb.so"
#endif

extern char** environ;

namespace {

namespace bus = winport::bus;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::seconds kStopTimeout{5};
constexpr std::uint32_t kReceiveBuffers = 32;
constexpr int kPeerFd = 3; // where bench_socket_peer finds its end of the socketpair

using bench_main::fail;

// ---------------------------------------------------------------- children

// Every child's pid, for the signal handler; 0 when there is none.
enum ChildSlot { kBoxSlot, kAckPeerSlot, kSinkPeerSlot, kSlotCount };
std::atomic<pid_t> g_childPids[kSlotCount];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

// What the private folder holds, deepest first, for the signal handler to
// remove once boxsim has gone (boxsim takes its own entry away on SIGTERM).
constexpr int kMaxLeftovers = 8;
char g_leftovers[kMaxLeftovers][PATH_MAX];
std::atomic<int> g_leftoverCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe only: kill, waitpid, nanosleep, unlink, rmdir, signal, raise.
void onStopSignal(int signal)
{
    for (auto& pid : g_childPids) {
        const pid_t child = pid.load();
        if (child > 0)
            ::kill(child, SIGTERM);
    }
    for (auto& pid : g_childPids) {
        const pid_t child = pid.exchange(0);
        if (child <= 0)
            continue;
        // At most about 2 s each, then SIGKILL.
        int status = 0;
        int polls = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (++polls > 1000) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            const timespec pause{0, 2 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    const int leftovers = g_leftoverCount.exchange(0);
    for (int i = 0; i < leftovers; ++i)
        if (::unlink(g_leftovers[i]) != 0)
            ::rmdir(g_leftovers[i]);
    // Die of the signal as if it had not been caught.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Records the private folder's paths for onStopSignal, before anything is made in it.
void noteLeftovers(const std::vector<std::string>& paths)
{
    g_leftoverCount.store(0);
    int count = 0;
    for (const std::string& path : paths) {
        if (count == kMaxLeftovers || path.size() >= PATH_MAX)
            break;
        std::memcpy(g_leftovers[count], path.c_str(), path.size() + 1);
        ++count;
    }
    g_leftoverCount.store(count);
}

void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
}

// Blocks the stop signals while alive, so a child can never be running
// without its pid recorded for the handler.
class StopSignalsBlocked {
public:
    StopSignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kStopSignals)
            sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// One child process: spawned with its signals as a fresh program has them,
// ended with SIGTERM (SIGKILL after kStopTimeout) and reaped.
class Child {
public:
    explicit Child(ChildSlot slot) : slot_(slot) {}
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // `dupFrom` >= 0: that descriptor becomes the child's kPeerFd.
    // stdout goes to /dev/null (boxsim prints a line per write), stderr is ours.
    bool spawn(std::vector<std::string> arguments, int dupFrom, std::string& error)
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (dupFrom >= 0)
            posix_spawn_file_actions_adddup2(&actions, dupFrom, kPeerFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (const int signal : kStopSignals)
            sigaddset(&stopSignals, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &stopSignals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        int result = 0;
        {
            const StopSignalsBlocked blocked;
            pid_t pid = -1;
            result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
            if (result == 0) {
                pid_ = pid;
                g_childPids[slot_].store(pid);
            }
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            error = "cannot start " + arguments[0] + ": " + std::strerror(result);
            return false;
        }
        return true;
    }

    // True once the child has ended (and is reaped); `status` tells how.
    bool ended(std::string& status)
    {
        if (pid_ <= 0)
            return true;
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == 0)
            return false;
        forget();
        status = WIFEXITED(raw)   ? "exited with status " + std::to_string(WEXITSTATUS(raw))
                 : WIFSIGNALED(raw) ? "died of signal " + std::to_string(WTERMSIG(raw))
                                    : "ended";
        return true;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + kStopTimeout;
        std::string status;
        while (!ended(status)) {
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "lanebus_write_bench: child %d ignored SIGTERM; killing it\n",
                             static_cast<int>(pid_));
                ::kill(pid_, SIGKILL);
                int raw = 0;
                while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
                }
                forget();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    void forget()
    {
        g_childPids[slot_].store(0);
        pid_ = -1;
    }

    ChildSlot slot_;
    pid_t pid_ = -1;
};

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A fresh private folder under $TMPDIR (or /tmp), or empty with `error` set.
std::string makeWorkFolder(std::string& error)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                          "/kova_lanebus_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

// Sends what the library prints on open and close to a file while alive, so
// the benchmark's own report (maybe JSON) on stdout stays whole.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path)
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (saved_ >= 0 && fd >= 0)
            ::dup2(fd, STDOUT_FILENO);
        if (fd >= 0)
            ::close(fd);
    }
    ~StdoutToFile()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_ = -1;
};

// ---------------------------------------------------------------- packets

// Pseudo-random bytes (fixed seed); never one of the box's command writes,
// which are 1 or 2 bytes long.
std::vector<std::uint8_t> makePacket(std::size_t size)
{
    std::vector<std::uint8_t> packet(size);
    std::uint32_t x = 0x4B4F5641u;
    for (auto& byte : packet) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return packet;
}

std::uint32_t readU32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void setCounters(benchmark::State& state, std::size_t size)
{
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// ---------------------------------------------------------------- the box

// boxsim on a private bus folder and one lanebus channel to it; made on first use.
struct BoxSetup {
    bool tried = false;
    std::string error; // why there is no channel
    std::string work;  // the private folder: bus/, ready, lanebus-stdout.txt
    Child box{kBoxSlot};
    std::int32_t handle = -1;
    bool initialized = false;

    bool start();
    void stop();
    std::string libraryOutput() const { return readFile(work + "/lanebus-stdout.txt"); }
};

BoxSetup g_box;

bool BoxSetup::start()
{
    if (tried)
        return error.empty();
    tried = true;
    work = makeWorkFolder(error);
    if (work.empty())
        return false;
    const std::string busDir = work + "/bus";
    const std::string ready = work + "/ready";
    noteLeftovers({ready, ready + ".part", work + "/lanebus-stdout.txt",
                   busDir + "/" + bus::kWinUsbClassFolder, busDir, work});
    // For this process: lanebus enumerates the bus that boxsim joins.
    ::setenv("WINPORT_BUS_DIR", busDir.c_str(), 1);

    if (!box.spawn({LANEBUS_BENCH_BOXSIM, "--bus", busDir, "--name", "box0", "--ready-file", ready}, -1,
                   error))
        return false;
    const auto deadline = Clock::now() + kStartTimeout;
    std::string status;
    while (!std::filesystem::exists(ready)) {
        if (box.ended(status)) {
            error = "boxsim " + status + " before it was ready";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "boxsim was not ready within " + std::to_string(kStartTimeout.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    const StdoutToFile quiet(work + "/lanebus-stdout.txt");
    lanebusInitialize();
    initialized = true;
    const std::int32_t count = lanebusEnumerate();
    if (count < 1) {
        error = "lanebusEnumerate found " + std::to_string(count) + " channels on " + busDir;
        return false;
    }
    handle = lanebusOpen(0, kReceiveBuffers);
    if (handle < 0) {
        error = "lanebusOpen(0, " + std::to_string(kReceiveBuffers) + ") returned " + std::to_string(handle);
        return false;
    }
    return true;
}

void BoxSetup::stop()
{
    if (work.empty())
        return;
    if (initialized) {
        const StdoutToFile quiet(work + "/lanebus-stdout.txt");
        if (handle >= 0) {
            const std::int32_t result = lanebusClose(handle);
            if (result != LANEBUS_OK) {
                std::fprintf(stderr, "lanebus_write_bench: lanebusClose returned %d\n", result);
                bench_main::failed() = true;
            }
            handle = -1;
        }
        lanebusDeinitialize();
        initialized = false;
    }
    box.stop();
    g_leftoverCount.store(0);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    work.clear();
}

// The packets through the library, each one written and acknowledged by the box.
void BM_LanebusWrite(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    if (!g_box.start()) {
        fail(state, g_box.error);
        return;
    }
    const std::vector<std::uint8_t> packet = makePacket(size);
    const auto length = static_cast<std::int32_t>(size);
    // A channel without a transport takes nothing, which lanebusWrite reports
    // as a short write: LANEBUS_OK means the box accepted every byte.
    for (auto _ : state) {
        const std::int32_t result = lanebusWrite(g_box.handle, packet.data(), length);
        if (result != LANEBUS_OK) {
            fail(state, "lanebusWrite returned " + std::to_string(result));
            break;
        }
    }
    setCounters(state, size);
}

// ---------------------------------------------------------------- bare sockets

ssize_t sendRetrying(int fd, const msghdr& message)
{
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ssize_t receiveRetrying(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A bench_socket_peer in the given mode; made on first use.
struct PeerSetup {
    PeerSetup(const char* mode, ChildSlot slot) : mode(mode), peer(slot) {}

    const char* mode;
    Child peer;
    bool tried = false;
    std::string error;
    int fd = -1;

    bool start();
    void stop();
    // Asks the peer how many kWrite messages reached it since the last ask;
    // waits at most kStartTimeout for the answer.
    bool sync(std::uint32_t& count);
};

PeerSetup g_ackPeer("ack", kAckPeerSlot);
PeerSetup g_sinkPeer("sink", kSinkPeerSlot);

bool PeerSetup::start()
{
    if (tried)
        return error.empty();
    tried = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    fd = ends[0];
    // Above kPeerFd, so that the child's dup2 always makes a fresh descriptor
    // (one without close-on-exec).
    const int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kPeerFd + 1);
    ::close(ends[1]);
    if (childEnd < 0) {
        error = std::string("fcntl: ") + std::strerror(errno);
        return false;
    }
    const bool spawned = peer.spawn(
        {LANEBUS_BENCH_SOCKET_PEER, "--fd", std::to_string(kPeerFd), "--mode", mode}, childEnd, error);
    ::close(childEnd); // the peer's now: its end closing must reach us as its exit
    if (!spawned)
        return false;
    std::uint32_t ignored = 0;
    return sync(ignored);
}

bool PeerSetup::sync(std::uint32_t& count)
{
    const std::uint8_t ask = bus::kQueryDescriptor;
    if (::send(fd, &ask, 1, MSG_NOSIGNAL) != 1) {
        error = std::string("send to bench_socket_peer: ") + std::strerror(errno);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()));
    std::uint8_t answer[6] = {};
    const ssize_t n = ready > 0 ? receiveRetrying(fd, answer, sizeof answer) : -1;
    if (n != 5 || answer[0] != bus::kAccepted) {
        error = std::string("bench_socket_peer (") + mode + ") gave no count";
        std::string status;
        if (peer.ended(status))
            error += "; it " + status;
        return false;
    }
    count = readU32(answer + 1);
    return true;
}

void PeerSetup::stop()
{
    if (fd >= 0) {
        ::close(fd); // the peer's normal end
        fd = -1;
    }
    peer.stop();
}

// The peer must have taken exactly the run's messages.
void checkDelivered(benchmark::State& state, PeerSetup& setup)
{
    std::uint32_t count = 0;
    if (!setup.sync(count)) {
        fail(state, setup.error);
        return;
    }
    const auto expected = static_cast<std::uint32_t>(state.iterations());
    if (count != expected)
        fail(state, "bench_socket_peer counted " + std::to_string(count) + " messages, sent " +
                        std::to_string(expected));
}

// Each packet sent as one message with the bus's kWrite tag in front, as
// winport sends it: two iovec parts, one sendmsg.
struct TaggedMessage {
    explicit TaggedMessage(std::vector<std::uint8_t>& packet)
    {
        parts[0] = {&tag, 1};
        parts[1] = {packet.data(), packet.size()};
        header.msg_iov = parts;
        header.msg_iovlen = 2;
    }
    TaggedMessage(const TaggedMessage&) = delete;
    TaggedMessage& operator=(const TaggedMessage&) = delete;

    std::uint8_t tag = bus::kWrite;
    iovec parts[2];
    msghdr header{};
};

bool startRun(benchmark::State& state, PeerSetup& setup)
{
    std::uint32_t ignored = 0;
    if (!setup.start() || !setup.sync(ignored)) { // sync: the count starts at this run
        fail(state, setup.error);
        return false;
    }
    return true;
}

// Sends the packet to `peer` on every iteration; with `acked`, waits for
// each answer too, as a USB write does. Without, the clock stops with at
// most one socket buffer of messages still on the way; the count asked for
// afterwards makes sure that they all arrived.
void runBareSend(benchmark::State& state, PeerSetup& peer, bool acked)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    if (!startRun(state, peer))
        return;
    std::vector<std::uint8_t> packet = makePacket(size);
    const TaggedMessage message(packet);
    const int fd = peer.fd;
    const auto sent = static_cast<ssize_t>(1 + size);
    bool ok = true;
    for (auto _ : state) {
        if (sendRetrying(fd, message.header) != sent) {
            fail(state, std::string("sendmsg: ") + std::strerror(errno));
            ok = false;
            break;
        }
        if (!acked)
            continue;
        std::uint8_t answer[6];
        const ssize_t n = receiveRetrying(fd, answer, sizeof answer);
        if (n != 5 || answer[0] != bus::kAccepted || readU32(answer + 1) != size) {
            fail(state, "bench_socket_peer gave no acceptance of the packet");
            ok = false;
            break;
        }
    }
    if (ok)
        checkDelivered(state, peer);
    setCounters(state, size);
}

void BM_BareAckedSend(benchmark::State& state) { runBareSend(state, g_ackPeer, true); }

// The send alone: the peer drains without answering.
void BM_BareSinkSend(benchmark::State& state) { runBareSend(state, g_sinkPeer, false); }

void stopAll()
{
    g_box.stop();
    g_ackPeer.stop();
    g_sinkPeer.stop();
}

// 11-byte packet header with 16, 255 and 1009 data bytes.
void packetSizes(benchmark::internal::Benchmark* b)
{
    b->Arg(27)->Arg(266)->Arg(1020)->UseRealTime();
}

BENCHMARK(BM_LanebusWrite)->Apply(packetSizes);
BENCHMARK(BM_BareAckedSend)->Apply(packetSizes);
BENCHMARK(BM_BareSinkSend)->Apply(packetSizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // LoadLibraryW("winusb.dll") looks in WINPORT_DLL_PATH; the build's own by default.
    ::setenv("WINPORT_DLL_PATH", LANEBUS_BENCH_LIB_DIR, 0);
    installStopHandlers();
    std::atexit(stopAll); // an exit from inside the library still ends the children

    benchmark::RunSpecifiedBenchmarks();
    if (g_box.tried && !g_box.error.empty() && !g_box.work.empty()) {
        const std::string printed = g_box.libraryOutput();
        if (!printed.empty())
            std::fprintf(stderr, "lanebus printed:\n%s", printed.c_str());
    }
    stopAll();
    benchmark::Shutdown();
    return bench_main::failed() ? 1 : 0;
}
