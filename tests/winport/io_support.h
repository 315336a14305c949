// Shared by the host-side bus tests: a private bus folder, handles that close
// themselves, simulated devices in this process or in a helper process.
#pragma once

#include "temp_dir.h"

#include "simbus/device.h"
#include <gtest/gtest.h>
#include "winport/windows.h"
#include "winport/winusb.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace iotest {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kWaitMs = 5000; // longest any test waits for something that should happen

// Private bus folders and environment settings (tests/support).
using ::ScopedEnv;
using ::TempBus;

// A handle closed at the end of the scope.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release()
    {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE);

private:
    HANDLE handle_;
};

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
    Overlapped();
    bool signalled(DWORD ms = 0) const { return WaitForSingleObject(event.get(), ms) == WAIT_OBJECT_0; }
    Handle event;
    OVERLAPPED ov{};
};

// GetOverlappedResult(file, &o.ov, &count, TRUE) with a bound: a read that
// has not ended within kWaitMs is a failure and is cancelled, so a fault
// fails the test instead of hanging it.
BOOL awaitResult(HANDLE file, Overlapped& o, DWORD& count);

// ASCII host path as a Windows wide path, every '/' turned into '\'.
std::wstring windowsPath(const std::string& hostPath);

// Opens a pipe file of a pipe-driver device the way the channel library does.
Handle openReadPipe(const simbus::Device& device);  // PIPE00, overlapped
Handle openWritePipe(const simbus::Device& device); // PIPE01, synchronous
Handle openDeviceFile(const simbus::Device& device); // WinUSB device path, overlapped

simbus::DeviceConfig pipeDevice(const TempBus& bus, const std::string& entry = "box0");
simbus::DeviceConfig winUsbDevice(const TempBus& bus, const std::string& entry = "box0");

Bytes pattern(std::size_t size, std::uint8_t seed = 1);

// Records OUT transfers (on the device's serving thread) and answers them.
class OutRecorder {
public:
    simbus::OutHandler answering(simbus::OutReply reply);
    std::vector<Bytes> writes() const;

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> writes_;
};

// The WinUSB stand-in, loaded by Windows name from the build's library folder
// as the channel library loads it; loaded once and kept for the process.
struct WinUsbApi {
    static const WinUsbApi& get();

    decltype(&WinUsb_Initialize) Initialize = nullptr;
    decltype(&WinUsb_Free) Free = nullptr;
    decltype(&WinUsb_QueryInterfaceSettings) QueryInterfaceSettings = nullptr;
    decltype(&WinUsb_QueryDeviceInformation) QueryDeviceInformation = nullptr;
    decltype(&WinUsb_QueryPipe) QueryPipe = nullptr;
    decltype(&WinUsb_ReadPipe) ReadPipe = nullptr;
    decltype(&WinUsb_WritePipe) WritePipe = nullptr;
    bool complete() const;
};

// A WinUSB interface handle freed at the end of the scope.
class UsbInterface {
public:
    UsbInterface() = default;
    ~UsbInterface()
    {
        if (handle)
            WinUsbApi::get().Free(handle);
    }
    UsbInterface(const UsbInterface&) = delete;
    UsbInterface& operator=(const UsbInterface&) = delete;
    WINUSB_INTERFACE_HANDLE handle = nullptr;
};

// A helper executable in a child process that takes commands on its stdin
// and answers on its stdout, a line each. The child ends when this object
// goes (its stdin closes; killed if it lingers), or when the test process
// dies.
class LineProcess {
public:
    explicit LineProcess(std::vector<std::string> argv);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool running() const { return pid_ > 0; }
    bool send(const std::string& line);
    // The next line, or nothing within the timeout (or at the end of output).
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(kWaitMs));
    // The child dies at once (SIGKILL) and is reaped.
    void kill();

private:
    void reap();

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

// A device served by the helper executable in a child process. It echoes
// every OUT transfer back as an IN transfer; an OUT transfer "hang" is never
// answered.
class DeviceProcess {
public:
    DeviceProcess(const TempBus& bus, const std::string& interfaceClass, const std::string& entry);

    // Device path of the entry (the helper reports it once it has joined).
    const std::string& devicePath() const { return devicePath_; }
    bool started() const { return !devicePath_.empty(); }
    // The device leaves the bus in an orderly way.
    bool leave();
    // The device process dies at once, without leaving the bus.
    void kill() { process_.kill(); }

private:
    LineProcess process_;
    std::string devicePath_;
};

// A host in another process that opens a device path as the channel library
// opens a WinUSB device, and holds it until told to close or killed.
class HolderProcess {
public:
    HolderProcess();
    // ERROR_SUCCESS once it holds the device, else the error of its open.
    DWORD open(const std::string& hostPath);
    bool close();
    void kill() { process_.kill(); }

private:
    LineProcess process_;
};

// A pipe-driver device on a private bus with both of its pipe files open.
class OpenPipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.join();
        read = openReadPipe(device);
        write = openWritePipe(device);
        ASSERT_TRUE(read.valid()) << GetLastError();
        ASSERT_TRUE(write.valid()) << GetLastError();
    }

    // Starts an overlapped read and checks that it is pending.
    void startRead(Overlapped& o, void* buffer, DWORD size)
    {
        SetLastError(0);
        ASSERT_FALSE(ReadFile(read.get(), buffer, size, nullptr, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    // Starts an overlapped read that what is already waiting completes at
    // once, as on Windows: TRUE, the count, the OVERLAPPED and the event set.
    // Returns the count.
    DWORD readAtOnce(Overlapped& o, void* buffer, DWORD size)
    {
        DWORD count = 12345;
        SetLastError(0);
        EXPECT_TRUE(ReadFile(read.get(), buffer, size, &count, &o.ov)) << GetLastError();
        EXPECT_TRUE(o.signalled()) << "a read done at once still signals its event";
        EXPECT_EQ(o.ov.Internal, 0u);
        EXPECT_EQ(o.ov.InternalHigh, count);
        return count;
    }

    // Starts an overlapped read that fails at once with `error`: nothing is
    // left pending and the event is not signalled.
    void readFailsAtOnce(Overlapped& o, void* buffer, DWORD size, DWORD error)
    {
        DWORD count = 12345;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(read.get(), buffer, size, &count, &o.ov));
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(o.signalled());
        SetLastError(0);
        EXPECT_FALSE(CancelIoEx(read.get(), &o.ov));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing was left pending";
    }

    TempBus bus;
    simbus::Device device{pipeDevice(bus)};
    Handle read;
    Handle write;
};

} // namespace iotest
