// Who may hold a device. A WinUSB device file is held by one open at a time,
// in this process or another, until its holder closes it or dies; the pipe
// driver's files take any number of opens, as that driver does.
#include "io_support.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace iotest;
namespace bus = winport::bus;

// As the channel library opens a WinUSB device path.
Handle openPath(const std::string& hostPath)
{
    return Handle(CreateFileW(windowsPath(hostPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
}

class ExclusiveOpenTest : public ::testing::Test {
protected:
    TempBus bus;
};

TEST_F(ExclusiveOpenTest, AHeldWinUsbDeviceIsDeniedToOtherProcessesUntilItsHolderClosesOrDies)
{
    DeviceProcess device(bus, "winusb", "box0");
    ASSERT_TRUE(device.started());
    const std::string path = device.devicePath();
    HolderProcess holder;

    ASSERT_EQ(holder.open(path), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_FALSE(openPath(path).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Free as soon as the holder's close has returned, as on Windows: no wait.
    ASSERT_TRUE(holder.close());
    Handle mine = openPath(path);
    ASSERT_TRUE(mine.valid()) << GetLastError();
    EXPECT_EQ(holder.open(path), ERROR_ACCESS_DENIED);
    mine.reset();

    ASSERT_EQ(holder.open(path), ERROR_SUCCESS);
    holder.kill();
    EXPECT_TRUE(openPath(path).valid()) << "a holder that died holds nothing: " << GetLastError();
}

TEST_F(ExclusiveOpenTest, ADeniedOpenLeavesTheHolderUndisturbed)
{
    const WinUsbApi& usb = WinUsbApi::get();
    ASSERT_TRUE(usb.complete());
    simbus::Device device(winUsbDevice(bus));
    device.setOutHandler([&device](std::uint8_t, const std::uint8_t* data, std::size_t size) {
        device.sendIn(data, size);
        return simbus::OutReply::accept(static_cast<std::uint32_t>(size));
    });
    device.join();
    Handle first = openDeviceFile(device);
    ASSERT_TRUE(first.valid()) << GetLastError();
    UsbInterface held;
    ASSERT_TRUE(usb.Initialize(first.get(), &held.handle)) << GetLastError();

    for (int attempt = 0; attempt < 2; ++attempt) {
        SetLastError(0);
        EXPECT_FALSE(openDeviceFile(device).valid()) << "this process holds it already";
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(device.liveConnections(bus::kDeviceFileName), 1u);

    // The holder still moves data both ways.
    Bytes buffer(64);
    Overlapped o;
    SetLastError(0);
    ASSERT_FALSE(usb.ReadPipe(held.handle, 0x81, buffer.data(), 64, nullptr, &o.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    Bytes data = pattern(20);
    ULONG written = 0;
    ASSERT_TRUE(usb.WritePipe(held.handle, 0x02, data.data(), 20, &written, nullptr)) << GetLastError();
    DWORD count = 0;
    ASSERT_TRUE(awaitResult(first.get(), o, count));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), data);

    first.reset();
    EXPECT_TRUE(openDeviceFile(device).valid()) << GetLastError();
}

TEST_F(ExclusiveOpenTest, PipeDriverFilesTakeSeveralOpens)
{
    simbus::Device pipes(pipeDevice(bus));
    pipes.join();
    Handle reads[] = {openReadPipe(pipes), openReadPipe(pipes)};
    Handle writes[] = {openWritePipe(pipes), openWritePipe(pipes)};
    for (const Handle& h : reads)
        EXPECT_TRUE(h.valid()) << GetLastError();
    for (const Handle& h : writes)
        EXPECT_TRUE(h.valid()) << GetLastError();

    HolderProcess other;
    EXPECT_EQ(other.open(pipes.devicePath() + "/" + bus::kWritePipeName), ERROR_SUCCESS)
        << "another process too";
}

} // namespace
