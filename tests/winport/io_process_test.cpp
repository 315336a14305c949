// Transfers across a real socket to an echoing device served by a thread of
// this process and by another process, through pipe files and through WinUSB;
// and what becomes of transfers in flight when the device process dies.
#include "io_support.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using namespace iotest;
using namespace std::chrono_literals;
namespace bus = winport::bus;

// Chooses whether the echo device runs on a thread of this test process or in a DeviceProcess
// child.
enum class Where { Thread, Process };

// gtest finds this PrintTo by argument-dependent lookup, so failure messages name the parameter
// instead of showing raw bytes.
void PrintTo(Where where, std::ostream* out) { *out << (where == Where::Thread ? "thread" : "process"); }

// An echoing device, in this process or in a child process.
class EchoDevice {
public:
    // In the process case the helper does the echoing, and path_ stays empty if it never reported
    // ready, which the tests check. Any class other than "pipe" gives a WinUSB device.
    EchoDevice(Where where, const TempBus& bus, const std::string& cls)
    {
        if (where == Where::Process) {
            process_ = std::make_unique<DeviceProcess>(bus, cls, "echo");
            path_ = process_->devicePath();
            return;
        }
        device_ = std::make_unique<simbus::Device>(cls == "pipe" ? pipeDevice(bus, "echo")
                                                                 : winUsbDevice(bus, "echo"));
        simbus::Device& device = *device_;
        // The lambda holds a reference to the device owned by device_. unique_ptr keeps that
        // object in place, so the reference stays valid while the handler runs. Each OUT transfer
        // is echoed as an IN transfer, and all its bytes are accepted.
        device.setOutHandler([&device](std::uint8_t, const std::uint8_t* data, std::size_t size) {
            device.sendIn(data, size);
            return simbus::OutReply::accept(static_cast<std::uint32_t>(size));
        });
        device.join();
        path_ = device.devicePath();
    }
    const std::string& path() const { return path_; }

private:
    // Only one of process_ and device_ is set, according to where.
    std::unique_ptr<DeviceProcess> process_;
    std::unique_ptr<simbus::Device> device_;
    std::string path_;
};

Handle openPath(const std::string& hostPath, DWORD flags)
{
    return Handle(CreateFileW(windowsPath(hostPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                              nullptr));
}

// gtest builds a new fixture for each test, so each test gets its own bus folder.
class EchoTest : public ::testing::TestWithParam<Where> {
protected:
    TempBus bus;
};

std::string whereName(const ::testing::TestParamInfo<Where>& info)
{
    return info.param == Where::Thread ? "Thread" : "Process";
}

// Sizes that cross the interesting lengths: empty, one byte, a packet, the largest.
const std::size_t kSizes[] = {0, 1, 64, 511, 512, 4096, bus::kMaxTransfer};

// The read is started before the write so the echo has a pending read to complete. The write is
// synchronous and returns only once the device has answered it.
TEST_P(EchoTest, PipeFilesCarryEveryTransferSizeBothWays)
{
    EchoDevice echo(GetParam(), bus, "pipe");
    ASSERT_FALSE(echo.path().empty()) << "device did not start";
    Handle read = openPath(echo.path() + "/PIPE00", FILE_FLAG_OVERLAPPED);
    Handle write = openPath(echo.path() + "/PIPE01", 0);
    ASSERT_TRUE(read.valid()) << GetLastError();
    ASSERT_TRUE(write.valid()) << GetLastError();

    Bytes buffer(bus::kMaxTransfer);
    for (std::size_t size : kSizes) {
        Overlapped o;
        // Clearing the error first means the ERROR_IO_PENDING check cannot pass on a code left
        // over from an earlier call.
        SetLastError(0);
        ASSERT_FALSE(ReadFile(read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The seed changes with the size, so an echo left over from an earlier round would not
        // match. For size 0 the data is empty, the count must be 0, and the comparison is
        // vacuously true.
        const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(write.get(), data.data(), static_cast<DWORD>(size), &written, nullptr))
            << size << ": " << GetLastError();
        EXPECT_EQ(written, size);
        DWORD count = 0;
        ASSERT_TRUE(awaitResult(read.get(), o, count)) << size;
        ASSERT_EQ(count, size);
        // The buffer is reused, so only the first size bytes are compared; later bytes may hold
        // earlier rounds.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << size;
    }
}

// Same round trip through WinUSB: the read runs on endpoint 0x81 and the write on 0x02. The read
// result is asked through the device file handle, not the interface handle.
TEST_P(EchoTest, WinUsbPipesCarryTransfersAndReportThroughTheDeviceFile)
{
    const WinUsbApi& usb = WinUsbApi::get();
    ASSERT_TRUE(usb.complete());
    EchoDevice echo(GetParam(), bus, "winusb");
    ASSERT_FALSE(echo.path().empty()) << "device did not start";
    Handle file = openPath(echo.path(), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(file.valid()) << GetLastError();
    UsbInterface usbInterface;
    ASSERT_TRUE(usb.Initialize(file.get(), &usbInterface.handle)) << GetLastError();

    Bytes buffer(bus::kMaxTransfer);
    for (std::size_t size : kSizes) {
        Overlapped o;
        SetLastError(0);
        ASSERT_FALSE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  nullptr, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The seed is size + 3, so these patterns differ from the pipe test's for the same size.
        Bytes data = pattern(size, static_cast<std::uint8_t>(size + 3));
        ULONG written = 0;
        ASSERT_TRUE(usb.WritePipe(usbInterface.handle, 0x02, data.data(), static_cast<ULONG>(size), &written, nullptr))
            << size << ": " << GetLastError();
        EXPECT_EQ(written, size);
        DWORD count = 0;
        ASSERT_TRUE(awaitResult(file.get(), o, count)) << size;
        ASSERT_EQ(count, size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << size;
    }
}

// Runs each EchoTest once with a thread device and once with a process device.
INSTANTIATE_TEST_SUITE_P(Device, EchoTest, ::testing::Values(Where::Thread, Where::Process), whereName);

class DeadDeviceTest : public ::testing::Test {
protected:
    TempBus bus;
};

// One read is pending and one write hangs on a device that never answers it. Killing the device
// process must end both, and later writes, with ERROR_DEVICE_NOT_CONNECTED.
TEST_F(DeadDeviceTest, TransfersInFlightFailWhenTheDeviceProcessDies)
{
    DeviceProcess device(bus, "pipe", "doomed");
    ASSERT_TRUE(device.started());
    Handle read = openPath(device.devicePath() + "/PIPE00", FILE_FLAG_OVERLAPPED);
    Handle write = openPath(device.devicePath() + "/PIPE01", 0);
    ASSERT_TRUE(read.valid());
    ASSERT_TRUE(write.valid());

    Bytes buffer(16);
    Overlapped o;
    ASSERT_FALSE(ReadFile(read.get(), buffer.data(), 16, nullptr, &o.ov));
    // The device never answers this write; only its death ends it.
    const HANDLE writeHandle = write.get();
    auto hungWrite = std::async(std::launch::async, [writeHandle] {
        DWORD written = 0;
        return WriteFile(writeHandle, "hang", 4, &written, nullptr) ? ERROR_SUCCESS : GetLastError();
    });
    // Checks the write is really blocked before the kill, so the error seen later comes from the
    // death and not from an earlier failure.
    EXPECT_EQ(hungWrite.wait_for(50ms), std::future_status::timeout) << "the write waits for its answer";
    device.kill();

    // get() blocks until the write returns after the kill.
    EXPECT_EQ(hungWrite.get(), ERROR_DEVICE_NOT_CONNECTED);
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(awaitResult(read.get(), o, count));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    DWORD written = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(write.get(), "more", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeadDeviceTest, WinUsbReadsFailWhenTheDeviceProcessLeavesOrDies)
{
    const WinUsbApi& usb = WinUsbApi::get();
    ASSERT_TRUE(usb.complete());
    // The orderly leave and the sudden death must look the same to the host. Each round has its
    // own entry name and objects, and these are destroyed before the next round.
    for (const bool dies : {false, true}) {
        DeviceProcess device(bus, "winusb", dies ? "dies" : "leaves");
        ASSERT_TRUE(device.started());
        Handle file = openPath(device.devicePath(), FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(file.valid());
        UsbInterface usbInterface;
        ASSERT_TRUE(usb.Initialize(file.get(), &usbInterface.handle));
        Bytes buffer(16);
        Overlapped o;
        ASSERT_FALSE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 16, nullptr, &o.ov));
        if (dies)
            device.kill();
        else
            ASSERT_TRUE(device.leave());
        DWORD count = 0;
        SetLastError(0);
        EXPECT_FALSE(awaitResult(file.get(), o, count));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << (dies ? "dies" : "leaves");
        ULONG written = 0;
        std::uint8_t data[2] = {1, 2};
        SetLastError(0);
        EXPECT_FALSE(usb.WritePipe(usbInterface.handle, 0x02, data, 2, &written, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    }
}

} // namespace
