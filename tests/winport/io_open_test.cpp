// Opening device paths and pipe files with CreateFileW: what opens, what is
// refused with which error, and that nothing waits without end.
#include "io_support.h"

#include "winport/bus_io.h"
#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace iotest;
using namespace std::chrono_literals;
namespace bus = winport::bus;

// Opens for read and write with both shares, by default synchronously and only an existing path;
// callers vary disposition and flags to test refusals and overlapped opens.
HANDLE openRaw(const std::wstring& path, DWORD disposition = OPEN_EXISTING, DWORD flags = 0)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, flags, nullptr);
}

// A listening socket that accepts but never greets (a hung device).
class SilentListener {
public:
    // A SOCK_SEQPACKET Unix socket bound at path and listening; connections wait in its backlog of
    // 4 without ever being accepted or answered.
    explicit SilentListener(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most its size minus one bytes are copied, so sun_path stays
        // terminated even when a long path is cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~SilentListener() { closeNow(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }
    // Closing stops listening but leaves the socket file in place; fd_ becomes -1, so a second
    // call and the destructor do nothing.
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

constexpr uid_t kOtherUser = 65534;

// A device socket at `path` served by a process of another user: bound where
// only this user (root) may write, then listened on as the other user, whose
// credentials a connecting host sees. It greets every open as a device would.
class ServedByAnotherUser {
public:
    explicit ServedByAnotherUser(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The child writes one byte into this pipe only once it listens, so the constructor
        // returns only after opens can connect.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) { // only system calls from here: other threads may hold locks
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            // bind runs as root, then the group is changed before the user, since after setuid the
            // process could no longer change its group; any failure ends the child with status 1.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            // Every connection is greeted and never closed, so a refused open cannot come from a
            // missing greeting or a dropped connection.
            for (;;) {
                const int connection = ::accept(fd, nullptr, nullptr);
                const char hello = bus::kHello;
                if (connection >= 0)
                    ::send(connection, &hello, 1, MSG_NOSIGNAL); // and kept open
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent's write end was just closed, so if the child exits before writing, read sees
        // end of input and returns 0 instead of blocking, and ok_ stays false.
        ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Kills and reaps the child so no serving process outlives the object.
    ~ServedByAnotherUser()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServedByAnotherUser(const ServedByAnotherUser&) = delete;
    ServedByAnotherUser& operator=(const ServedByAnotherUser&) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Each test gets its own TempBus, so devices and sockets never collide between tests.
class OpenTest : public ::testing::Test {
protected:
    TempBus bus;
};

TEST_F(OpenTest, PipeFilesAndDeviceFileOpenWithTheChannelLibrarysFlags)
{
    simbus::Device pipes(pipeDevice(bus, "pipes"));
    simbus::Device usb(winUsbDevice(bus, "usb"));
    pipes.join();
    usb.join();

    Handle read = openReadPipe(pipes);
    Handle write = openWritePipe(pipes);
    Handle device = openDeviceFile(usb);
    ASSERT_TRUE(read.valid()) << GetLastError();
    ASSERT_TRUE(write.valid()) << GetLastError();
    ASSERT_TRUE(device.valid()) << GetLastError();
    // waitForConnection confirms each open actually reached the device's matching socket, not
    // merely returned a handle.
    EXPECT_TRUE(pipes.waitForConnection(bus::kReadPipeName, 1s));
    EXPECT_TRUE(pipes.waitForConnection(bus::kWritePipeName, 1s));
    EXPECT_TRUE(usb.waitForConnection(bus::kDeviceFileName, 1s));
    EXPECT_NE(read.get(), write.get());
}

TEST_F(OpenTest, ForwardSlashesAndATrailingSeparatorNameTheSameDevice)
{
    simbus::Device usb(winUsbDevice(bus));
    usb.join();
    const std::string path = usb.devicePath();
    // The same path given once with its forward slashes widened char by char, and once converted
    // by windowsPath with a trailing backslash added.
    for (const std::wstring& name : {std::wstring(path.begin(), path.end()), windowsPath(path) + L"\\"}) {
        Handle device(openRaw(name, OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
        EXPECT_TRUE(device.valid()) << GetLastError();
    }
}

TEST_F(OpenTest, FailuresReturnInvalidHandleValueWithTheReason)
{
    simbus::Device pipes(pipeDevice(bus, "pipes"));
    pipes.join();
    const std::string entry = pipes.devicePath();
    const std::string plainFile = bus.path() + "/plain";
    std::ofstream(plainFile) << "not a device";
    const std::string stale = bus.path() + "/stale";
    {
        SilentListener gone(stale); // leaves its socket file behind, with no one serving it
        ASSERT_TRUE(gone.ok());
    }

    struct Case {
        const char* what;
        std::wstring path;
        DWORD disposition;
        DWORD error;
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing or non-folder parent
    // ERROR_PATH_NOT_FOUND, and something present that is no device ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"missing pipe of a present entry", windowsPath(entry + "/PIPE07"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing entry", windowsPath(bus.path() + "/nobody"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"pipe below a missing entry", windowsPath(bus.path() + "/nobody/PIPE00"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"a regular file", windowsPath(plainFile), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"below a regular file", windowsPath(plainFile + "/PIPE00"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"folder without a device file", windowsPath(entry), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"socket nobody serves", windowsPath(stale), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"creating instead of opening", windowsPath(entry + "/PIPE00"), 2 /* CREATE_ALWAYS */, ERROR_NOT_SUPPORTED},
        {"empty name", L"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"lone surrogate", std::wstring(L"/tmp/x") + wchar_t(0xD800), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(openRaw(c.path, c.disposition), INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SetLastError(0);
    // A null name cannot be put in the table's std::wstring, so it is checked on its own and
    // reported as ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(OpenTest, ASocketOfAKnownNameThatNobodyServesIsNotFound)
{
    simbus::Device pipes(pipeDevice(bus));
    pipes.join();
    const std::string path = pipes.devicePath();
    pipes.leave();
    // mkdir at the same path must succeed after the leave, so the folder is gone; it is recreated
    // holding only a dead socket under the read pipe's name.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    {
        SilentListener gone(path + "/" + bus::kReadPipeName);
        ASSERT_TRUE(gone.ok());
    }
    // Unlike the socket of an unknown name above, which gave ERROR_ACCESS_DENIED, a dead socket
    // under a known pipe name reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(openRaw(windowsPath(path + "/PIPE00")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(OpenTest, ARefusedOpenFailsWithTheDevicesErrorUntilItAcceptsAgain)
{
    simbus::Device pipes(pipeDevice(bus));
    simbus::Device usb(winUsbDevice(bus, "usb"));
    // Each refusal names one socket and the error the device returns for it; the host must report
    // that code unchanged.
    pipes.refuseOpen(bus::kWritePipeName, 32 /* sharing violation */);
    usb.refuseOpen(bus::kDeviceFileName, ERROR_ACCESS_DENIED);
    pipes.join();
    usb.join();

    EXPECT_FALSE(openWritePipe(pipes).valid());
    EXPECT_EQ(GetLastError(), 32u);
    EXPECT_FALSE(openDeviceFile(usb).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(openReadPipe(pipes).valid()) << "only the refused socket is refused";

    pipes.acceptOpen(bus::kWritePipeName);
    EXPECT_TRUE(openWritePipe(pipes).valid());
}

TEST_F(OpenTest, ADeviceThatNeverGreetsTimesOut)
{
    simbus::Device pipes(pipeDevice(bus));
    pipes.join();
    const std::string path = pipes.devicePath();
    pipes.leave();
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    SilentListener silent(path + "/" + bus::kReadPipeName);
    ASSERT_TRUE(silent.ok());

    // setHandshakeTimeout returns the previous value; it is restored straight after the open,
    // before any check, so a failing expectation cannot leave the short timeout for later tests.
    const auto previous = winport::busio::setHandshakeTimeout(150ms);
    const auto start = std::chrono::steady_clock::now();
    Handle read(openRaw(windowsPath(path + "/PIPE00"), OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
    const auto took = std::chrono::steady_clock::now() - start;
    winport::busio::setHandshakeTimeout(previous);

    EXPECT_FALSE(read.valid());
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    // The open must wait at least the 150 ms and must not hang; 3 s is a loose upper bound.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
}

TEST_F(OpenTest, ASocketServedByAnotherUserIsNoDevice)
{
    // Binding and then switching to another user needs root, so other users skip this test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can serve a socket as another user";
    // An entry folder under the WinUSB class folder, holding its sockets directly.
    const std::string entry = bus.path() + "/" + bus::kWinUsbClassFolder + "/stranger";
    std::filesystem::create_directories(entry);
    struct Case {
        const char* what;
        std::string socket; // served by the other user
        std::string opened;
    };
    // The WinUSB case opens the entry folder itself, which connects to the device-file socket
    // inside it; the pipe case opens the socket path directly.
    const Case cases[] = {
        {"WinUSB device path", entry + "/" + bus::kDeviceFileName, entry},
        {"read pipe", entry + "/" + bus::kReadPipeName, entry + "/" + bus::kReadPipeName},
    };
    for (const Case& c : cases) {
        ServedByAnotherUser server(c.socket);
        ASSERT_TRUE(server.ok()) << c.what;
        SetLastError(0);
        const Handle opened(openRaw(windowsPath(c.opened)));
        EXPECT_FALSE(opened.valid()) << c.what;
        // The server greets like a device, so the refusal rests on the server's user rather than
        // on the handshake.
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
    }
}

// Whoever puts a link to another box's socket under the name of a checked
// socket, before the open connects, does not get the open to that box: it is
// connected through what was checked.
TEST_F(OpenTest, ASocketSwappedForALinkJustAfterItsCheckIsNotWhatIsConnectedTo)
{
    TempDir otherBus("kob");
    struct Case {
        const char* what;
        simbus::DeviceConfig (*device)(const TempBus&, const std::string&);
        const char* socket;   // swapped for a link
        const char* opened;   // below the device path
    };
    const Case cases[] = {
        {"read pipe", pipeDevice, bus::kReadPipeName, "/PIPE00"},
        {"WinUSB device file", winUsbDevice, bus::kDeviceFileName, ""},
    };
    for (const Case& c : cases) {
        simbus::Device mine(c.device(bus, "mine"));
        simbus::DeviceConfig theirsConfig = c.device(bus, "theirs");
        // Same entry layout, but under the other bus folder, so the link target lies outside this
        // bus.
        theirsConfig.busDir = otherBus.path();
        simbus::Device theirs(theirsConfig);
        mine.join();
        theirs.join();
        const std::string socket = mine.devicePath() + "/" + c.socket;
        const std::string theirSocket = theirs.devicePath() + "/" + c.socket;
        // The hook runs after the socket path was checked and before the connect: it moves the
        // checked socket to a "-checked" name and puts a link to the other device's socket in its
        // place.
        winport::testhooks::beforeConnectingToDevice([&] {
            EXPECT_EQ(::rename(socket.c_str(), (socket + "-checked").c_str()), 0);
            EXPECT_EQ(::symlink(theirSocket.c_str(), socket.c_str()), 0);
        });
        const Handle opened(openRaw(windowsPath(mine.devicePath() + c.opened), OPEN_EXISTING, FILE_FLAG_OVERLAPPED));
        winport::testhooks::reset();
        EXPECT_TRUE(opened.valid()) << c.what << ": " << GetLastError();
        // The connection must land on mine and none on theirs, showing the open went through the
        // socket that was checked and not through the link.
        EXPECT_TRUE(mine.waitForConnection(c.socket, 5s)) << c.what;
        EXPECT_EQ(theirs.liveConnections(c.socket), 0u) << c.what << ": the other bus's box was reached";
    }
}

TEST_F(OpenTest, ClosingTheHandleClosesTheConnection)
{
    simbus::Device pipes(pipeDevice(bus));
    pipes.join();
    Handle read = openReadPipe(pipes);
    ASSERT_TRUE(read.valid());
    ASSERT_TRUE(pipes.waitForConnection(bus::kReadPipeName, 1s));
    read.reset();
    // The device sees the close on its own schedule, so its count of live connections is polled
    // for up to 5 s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pipes.liveConnections(bus::kReadPipeName) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pipes.liveConnections(bus::kReadPipeName), 0u);
}

TEST_F(OpenTest, HandlesThatAreNoFilesAreRefusedByEveryFileService)
{
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // An event is a valid handle of the wrong kind; the other three are values that no file open
    // in this test returned.
    const HANDLE notFiles[] = {event.get(), INVALID_HANDLE_VALUE, nullptr,
                               reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFFF0})};
    for (HANDLE h : notFiles) {
        std::uint8_t buffer[4];
        DWORD count = 99;
        // Zeroed, so the only thing wrong in the GetOverlappedResult call is the handle.
        OVERLAPPED ov{};
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(count, 0u);
        SetLastError(0);
        EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &count, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(CancelIoEx(h, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

} // namespace
