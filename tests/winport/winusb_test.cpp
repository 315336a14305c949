// The WinUSB stand-in over a simulated device: set-up and queries, pipe
// transfers, and how reads end through the device file and WinUsb_Free.
#include "io_support.h"

#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using namespace iotest;
using namespace std::chrono_literals;
namespace bus = winport::bus;

// Each value set here is read back in QueriesReportWhatTheDeviceDescribes. The three endpoints
// become pipe indices 0 to 2 in this order, and the interrupt endpoint is the only one with a
// non-zero interval.
simbus::DeviceConfig describedDevice(const TempBus& tempBus)
{
    simbus::DeviceConfig config = winUsbDevice(tempBus);
    config.speed = FullSpeed;
    config.interfaceNumber = 2;
    config.interfaceClassCode = 0xDC;
    config.interfaceSubClass = 0xA0;
    config.interfaceProtocol = 0xB0;
    config.interfaceString = 5;
    config.endpoints = {{UsbdPipeTypeBulk, 0x81, 0x0240, 0},
                        {UsbdPipeTypeBulk, 0x02, 64, 0},
                        {UsbdPipeTypeInterrupt, 0x83, 8, 10}};
    return config;
}

class WinUsbTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp skips the test body, so no test runs against unloaded entry
    // points.
    void SetUp() override { ASSERT_TRUE(usb.complete()) << "winusb.so not loaded"; }
    void TearDown() override
    {
#ifdef WINPORT_TEST_HOOKS
        // Clears what a hook such as refuseRead armed, so it cannot reach the next test.
        winport::testhooks::reset();
#endif
    }

    // Joins `device` and initialises an interface on its device file.
    void initialise(simbus::Device& device)
    {
        // The ASSERTs below return from this helper only. A test that calls it goes on with an
        // invalid file or interface handle, and its own checks then fail.
        device.join();
        file = openDeviceFile(device);
        ASSERT_TRUE(file.valid()) << GetLastError();
        ASSERT_TRUE(usb.Initialize(file.get(), &usbInterface.handle)) << GetLastError();
    }

    // Only for reads expected to stay pending: with nothing sent yet, an overlapped ReadPipe must
    // return FALSE with ERROR_IO_PENDING. As with initialise, a failed ASSERT ends only this
    // helper.
    void startRead(UCHAR pipe, Overlapped& o, void* buffer, ULONG size)
    {
        SetLastError(0);
        ASSERT_FALSE(usb.ReadPipe(usbInterface.handle, pipe, static_cast<PUCHAR>(buffer), size, nullptr, &o.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    const WinUsbApi& usb = WinUsbApi::get();
    TempBus bus;
    Handle file;
    // Members are destroyed in reverse order of declaration, which is why declaring this after
    // file frees it first.
    UsbInterface usbInterface; // freed before the file is closed
};

TEST_F(WinUsbTest, QueriesReportWhatTheDeviceDescribes)
{
    simbus::Device device(describedDevice(bus));
    initialise(device);

    UCHAR speed = 0;
    // The length is in and out: 1 byte offered, and 1 byte reported back.
    ULONG length = 1;
    ASSERT_TRUE(usb.QueryDeviceInformation(usbInterface.handle, DEVICE_SPEED, &length, &speed));
    EXPECT_EQ(speed, FullSpeed);
    EXPECT_EQ(length, 1u);

    USB_INTERFACE_DESCRIPTOR descriptor{};
    ASSERT_TRUE(usb.QueryInterfaceSettings(usbInterface.handle, 0, &descriptor));
    // Byte for byte, the descriptor must match the config from describedDevice: interface number
    // 2, alternate setting 0, three endpoints, then the class, subclass, protocol and string index
    // set there.
    const UCHAR expected[9] = {9, 4, 2, 0, 3, 0xDC, 0xA0, 0xB0, 5};
    EXPECT_EQ(std::memcmp(&descriptor, expected, sizeof expected), 0);

    struct Pipe {
        USBD_PIPE_TYPE type;
        UCHAR id;
        USHORT maxPacket;
        UCHAR interval;
    };
    const Pipe pipes[] = {{UsbdPipeTypeBulk, 0x81, 0x0240, 0},
                          {UsbdPipeTypeBulk, 0x02, 64, 0},
                          {UsbdPipeTypeInterrupt, 0x83, 8, 10}};
    for (UCHAR i = 0; i < 3; ++i) {
        WINUSB_PIPE_INFORMATION info{};
        ASSERT_TRUE(usb.QueryPipe(usbInterface.handle, 0, i, &info)) << int(i);
        EXPECT_EQ(info.PipeType, pipes[i].type) << int(i);
        EXPECT_EQ(info.PipeId, pipes[i].id) << int(i);
        EXPECT_EQ(info.MaximumPacketSize, pipes[i].maxPacket) << int(i);
        EXPECT_EQ(info.Interval, pipes[i].interval) << int(i);
    }
    WINUSB_PIPE_INFORMATION info{};
    SetLastError(0);
    // Pipe index 3 is one past the three endpoints. Alternate setting 1 does not exist, either for
    // pipes or for the interface settings below.
    EXPECT_FALSE(usb.QueryPipe(usbInterface.handle, 0, 3, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetLastError(0);
    EXPECT_FALSE(usb.QueryPipe(usbInterface.handle, 1, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetLastError(0);
    EXPECT_FALSE(usb.QueryInterfaceSettings(usbInterface.handle, 1, &descriptor));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // A zero-byte buffer must fail and still report the one byte needed.
    length = 0;
    SetLastError(0);
    EXPECT_FALSE(usb.QueryDeviceInformation(usbInterface.handle, DEVICE_SPEED, &length, &speed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 1u);
}

TEST_F(WinUsbTest, ADeviceCanRefuseEachSetUpStep)
{
    struct Case {
        const char* what;
        std::uint8_t failures;
        bool initialises;
        bool speed;
        bool settings;
    };
    // Each case arms one failure. A failed Initialize ends the case. Otherwise the speed and
    // interface queries are independent: each case fails exactly one of them and the other still
    // succeeds.
    const Case cases[] = {
        {"initialize", bus::kFailInitialize, false, false, false},
        {"speed-query", bus::kFailSpeedQuery, true, false, true},
        {"interface-query", bus::kFailInterfaceQuery, true, true, false},
    };
    for (const Case& c : cases) {
        // Each case's device has its own name, so devices from earlier cases never share an entry
        // with it.
        simbus::DeviceConfig config = winUsbDevice(bus, c.what);
        config.failures = c.failures;
        simbus::Device device(config);
        device.join();
        Handle deviceFile = openDeviceFile(device);
        ASSERT_TRUE(deviceFile.valid());
        UsbInterface handle;
        SetLastError(0);
        EXPECT_EQ(bool(usb.Initialize(deviceFile.get(), &handle.handle)), c.initialises) << c.what;
        if (!c.initialises) {
            EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << c.what;
            continue;
        }
        UCHAR speed = 0;
        ULONG length = 1;
        SetLastError(0);
        EXPECT_EQ(bool(usb.QueryDeviceInformation(handle.handle, DEVICE_SPEED, &length, &speed)), c.speed) << c.what;
        if (!c.speed) {
            EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << c.what;
        }
        USB_INTERFACE_DESCRIPTOR descriptor{};
        SetLastError(0);
        EXPECT_EQ(bool(usb.QueryInterfaceSettings(handle.handle, 0, &descriptor)), c.settings) << c.what;
        if (!c.settings) {
            EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << c.what;
        }
    }
}

TEST_F(WinUsbTest, InitializeNeedsAWinUsbDeviceFile)
{
    simbus::Device pipes(pipeDevice(bus, "pipes"));
    pipes.join();
    Handle pipe = openReadPipe(pipes);
    ASSERT_TRUE(pipe.valid());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The read-pipe handle of a pipe device, an event, INVALID_HANDLE_VALUE and null must all be
    // refused. The out handle is checked to stay null.
    for (HANDLE notADevice : {pipe.get(), event.get(), INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        WINUSB_INTERFACE_HANDLE handle = nullptr;
        SetLastError(0);
        EXPECT_FALSE(usb.Initialize(notADevice, &handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(WinUsbTest, AnEndpointThatRefusesItsOpenFailsInitialize)
{
    simbus::Device device(winUsbDevice(bus));
    // ep81 is opened before ep02, so Initialize must fail with the refused endpoint's error and
    // then let ep81 go.
    device.refuseOpen("ep02", ERROR_ACCESS_DENIED);
    device.join();
    file = openDeviceFile(device);
    ASSERT_TRUE(file.valid());
    SetLastError(0);
    EXPECT_FALSE(usb.Initialize(file.get(), &usbInterface.handle));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The endpoint opened before it is let go again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The device may see the connection close only after Initialize has returned, so the count is
    // polled for up to 5 seconds before the final check.
    while (device.liveConnections("ep81") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(device.liveConnections("ep81"), 0u);
}

// An endpoint socket is reached as the device file is: whatever else is
// under its name, a link above all, is no endpoint of this box, wherever it
// leads.
TEST_F(WinUsbTest, AnEndpointThatIsNoSocketOfItsEntryFailsInitialize)
{
    TempDir otherBus("kob");
    simbus::DeviceConfig theirsConfig = winUsbDevice(bus, "theirs");
    theirsConfig.busDir = otherBus.path();
    simbus::Device theirs(theirsConfig);
    theirs.join();
    // theirs lives in a different bus folder, and its ep81 socket is what the first case links to.
    const std::string theirSocket = theirs.devicePath() + "/ep81";

    struct Case {
        const char* entry;
        std::function<void(const std::string& socket)> spoil; // of the endpoint socket ep81
        DWORD error;
    };
    // A link to another bus's socket and a link to this entry's own socket, reached through the
    // relative name, are both refused; so is a plain file. A socket that is gone gives
    // ERROR_FILE_NOT_FOUND instead.
    const Case cases[] = {
        {"link-to-another-bus",
         [&](const std::string& socket) {
             ASSERT_EQ(::unlink(socket.c_str()), 0);
             // A failed ASSERT inside a spoil lambda returns from the lambda only, so the case
             // still goes on to Initialize.
             ASSERT_EQ(::symlink(theirSocket.c_str(), socket.c_str()), 0);
         },
         ERROR_ACCESS_DENIED},
        {"link-to-its-own",
         [](const std::string& socket) {
             ASSERT_EQ(::rename(socket.c_str(), (socket + "-real").c_str()), 0);
             ASSERT_EQ(::symlink("ep81-real", socket.c_str()), 0);
         },
         ERROR_ACCESS_DENIED},
        {"a-file",
         [](const std::string& socket) {
             ASSERT_EQ(::unlink(socket.c_str()), 0);
             std::ofstream(socket) << "no socket";
         },
         ERROR_ACCESS_DENIED},
        {"missing", [](const std::string& socket) { ASSERT_EQ(::unlink(socket.c_str()), 0); }, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        simbus::Device mine(winUsbDevice(bus, c.entry));
        mine.join();
        c.spoil(mine.devicePath() + "/ep81");
        // The device file itself still opens; only reaching the spoiled endpoint must fail.
        const Handle deviceFile = openDeviceFile(mine);
        ASSERT_TRUE(deviceFile.valid()) << c.entry << ": " << GetLastError();
        UsbInterface handle;
        SetLastError(0);
        EXPECT_FALSE(usb.Initialize(deviceFile.get(), &handle.handle)) << c.entry;
        EXPECT_EQ(GetLastError(), c.error) << c.entry;
        // No case may leave a connection to either box, so a refused socket was not connected and
        // then dropped.
        EXPECT_EQ(theirs.liveConnections("ep81"), 0u) << c.entry << ": the other bus's box was reached";
        EXPECT_EQ(mine.liveConnections("ep81"), 0u) << c.entry;
    }
}

TEST_F(WinUsbTest, PipesAreUsedOnlyInTheirDirection)
{
    simbus::Device device(winUsbDevice(bus));
    initialise(device);
    std::uint8_t buffer[4] = {};
    Overlapped o;
    ULONG count = 0;
    // Every id here must be refused for reading, including the OUT pipe 0x02 that writes use.
    // Writes likewise refuse the IN pipe 0x81. Each must fail at once without touching the
    // OVERLAPPED, as the check after the loops shows.
    for (UCHAR wrongRead : {UCHAR{0x02}, UCHAR{0x82}, UCHAR{0x00}}) {
        SetLastError(0);
        EXPECT_FALSE(usb.ReadPipe(usbInterface.handle, wrongRead, buffer, 4, nullptr, &o.ov)) << int(wrongRead);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << int(wrongRead);
    }
    for (UCHAR wrongWrite : {UCHAR{0x81}, UCHAR{0x03}}) {
        SetLastError(0);
        EXPECT_FALSE(usb.WritePipe(usbInterface.handle, wrongWrite, buffer, 4, &count, nullptr)) << int(wrongWrite);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << int(wrongWrite);
    }
    EXPECT_FALSE(o.signalled());
}

TEST_F(WinUsbTest, WritesReportTheDevicesAnswer)
{
    simbus::Device device(winUsbDevice(bus));
    initialise(device);
    OutRecorder recorder;
    Bytes data = pattern(50);
    ULONG written = 0;

    // The device accepts only 20 of the 50 bytes offered, and WritePipe reports that short count
    // rather than failing.
    device.setOutHandler(recorder.answering(simbus::OutReply::accept(20)));
    EXPECT_TRUE(usb.WritePipe(usbInterface.handle, 0x02, data.data(), 50, &written, nullptr));
    EXPECT_EQ(written, 20u) << "a short write";

    device.setOutHandler(recorder.answering(simbus::OutReply::fail(ERROR_SEM_TIMEOUT)));
    SetLastError(0);
    EXPECT_FALSE(usb.WritePipe(usbInterface.handle, 0x02, data.data(), 50, &written, nullptr));
    // A refused write reports the device's error, and the written count is reset from its earlier
    // 20 to 0.
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(written, 0u);
    // The recorder sees the whole 50-byte buffer both times, so the count written comes from the
    // device's answer, not from how much was sent.
    EXPECT_EQ(recorder.writes(), (std::vector<Bytes>{data, data}));

    Overlapped o;
    SetLastError(0);
    // Writes run only synchronously: an OVERLAPPED is refused with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(usb.WritePipe(usbInterface.handle, 0x02, data.data(), 50, &written, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(WinUsbTest, ReadsCompleteFailAndRunSynchronously)
{
    simbus::Device device(describedDevice(bus));
    initialise(device);

    Bytes buffer(32);
    Overlapped o;
    startRead(0x81, o, buffer.data(), 32);
    DWORD count = 0;
    SetLastError(0);
    // With bWait FALSE on a read still pending, GetOverlappedResult fails with ERROR_IO_INCOMPLETE
    // rather than blocking.
    EXPECT_FALSE(GetOverlappedResult(file.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    const Bytes message = pattern(12);
    ASSERT_TRUE(device.sendIn(message.data(), message.size(), 0x81));
    ASSERT_TRUE(awaitResult(file.get(), o, count));
    // 12 bytes sent into a 32-byte read complete it with a count of 12.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), message);

    // Each IN endpoint is its own stream.
    Overlapped interrupt;
    startRead(0x83, interrupt, buffer.data(), 32);
    startRead(0x81, o, buffer.data() + 16, 16);
    // Only the interrupt read fails. The bulk read on 0x81 stays pending (Internal is still
    // STATUS_PENDING) and is then cancelled so it does not outlive the test.
    ASSERT_TRUE(device.failRead(ERROR_SEM_TIMEOUT, 0x83));
    SetLastError(0);
    EXPECT_FALSE(awaitResult(file.get(), interrupt, count));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(o.ov.Internal, STATUS_PENDING);
    EXPECT_TRUE(CancelIoEx(file.get(), &o.ov));

    // Without an OVERLAPPED the read waits for its transfer.
    std::thread sender([&device] {
        // The delay lets the synchronous ReadPipe below start waiting before anything is sent, so
        // the test covers a blocking read, not an immediate one.
        std::this_thread::sleep_for(20ms);
        const Bytes late = pattern(3);
        device.sendIn(late.data(), late.size(), 0x81);
    });
    ULONG got = 0;
    EXPECT_TRUE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 32, &got, nullptr));
    sender.join();
    EXPECT_EQ(got, 3u);
}

// As on Windows, a read of data the device already sent ends at once, and
// so does a read after the device has gone; anything else stays pending.
TEST_F(WinUsbTest, ReadsOfWhatIsAlreadyThereEndAtOnce)
{
    simbus::Device device(winUsbDevice(bus));
    initialise(device);
    const Bytes message = pattern(12);
    ASSERT_TRUE(device.sendIn(message.data(), message.size(), 0x81));

    Bytes buffer(8, 0xEE);
    Overlapped first;
    ULONG got = 99;
    // An overlapped read of data already sent returns TRUE at once. It also fills the count,
    // signals the event and sets InternalHigh, as a completed overlapped read does.
    ASSERT_TRUE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 8, &got, &first.ov)) << GetLastError();
    EXPECT_EQ(got, 8u);
    EXPECT_TRUE(first.signalled());
    EXPECT_EQ(first.ov.InternalHigh, 8u);
    EXPECT_EQ(buffer, Bytes(message.begin(), message.begin() + 8));
    Overlapped rest;
    // The 12-byte message is split across reads: the second read gets the 4 bytes left over, and
    // GetOverlappedResult reports the same 4.
    ASSERT_TRUE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 8, &got, &rest.ov));
    EXPECT_EQ(got, 4u);
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(file.get(), &rest.ov, &count, FALSE));
    EXPECT_EQ(count, 4u);

    Overlapped waiting;
    startRead(0x81, waiting, buffer.data(), 8); // nothing there: pending
    device.leave();
    SetLastError(0);
    EXPECT_FALSE(awaitResult(file.get(), waiting, count));
    // A pending read ends with ERROR_DEVICE_NOT_CONNECTED once the device leaves.
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    Overlapped late;
    got = 99;
    SetLastError(0);
    EXPECT_FALSE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 8, &got, &late.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // A read started after the device left fails at once and sets the count to 0, overwriting the
    // 99.
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(late.signalled()) << "a read that fails at once signals nothing";
    SetLastError(0);
    // CancelIoEx finding nothing shows the failed read was never queued.
    EXPECT_FALSE(CancelIoEx(file.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing was left pending";
}

TEST_F(WinUsbTest, ReadsEndThroughTheDeviceFileAndWinUsbFree)
{
    simbus::Device device(winUsbDevice(bus));
    device.join();
    enum class End { CancelOnDeviceFile, CloseDeviceFile, Free };
    // Each way of ending gets its own device file and interface, so ending one iteration cannot
    // affect the next.
    for (End end : {End::CancelOnDeviceFile, End::CloseDeviceFile, End::Free}) {
        Handle deviceFile = openDeviceFile(device);
        ASSERT_TRUE(deviceFile.valid());
        UsbInterface iface;
        ASSERT_TRUE(usb.Initialize(deviceFile.get(), &iface.handle));
        Bytes buffers[2] = {Bytes(8), Bytes(8)};
        Overlapped o[2];
        for (int i = 0; i < 2; ++i) {
            SetLastError(0);
            ASSERT_FALSE(usb.ReadPipe(iface.handle, 0x81, buffers[i].data(), 8, nullptr, &o[i].ov));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        switch (end) {
        case End::CancelOnDeviceFile:
            EXPECT_TRUE(CancelIoEx(deviceFile.get(), nullptr));
            break;
        case End::CloseDeviceFile:
            // Closing the device file alone must abort reads that were started through the
            // interface.
            deviceFile.reset();
            break;
        case End::Free:
            EXPECT_TRUE(usb.Free(iface.handle));
            // Cleared so that iface does not hold a handle that is already freed.
            iface.handle = nullptr;
            break;
        }
        // Both reads must already be signalled with ERROR_OPERATION_ABORTED when the ending call
        // returns, with no waiting, so the buffers are no longer in use afterwards.
        for (Overlapped& each : o) {
            EXPECT_TRUE(each.signalled()) << int(end) << ": ended by the time the call returned";
            EXPECT_EQ(each.ov.Internal, ERROR_OPERATION_ABORTED) << int(end);
        }
    }
}

TEST_F(WinUsbTest, FreeClosesTheEndpointsAndTheHandle)
{
    simbus::Device device(winUsbDevice(bus));
    initialise(device);
    // After Initialize, each endpoint has exactly one connection.
    EXPECT_EQ(device.liveConnections("ep81"), 1u);
    EXPECT_EQ(device.liveConnections("ep02"), 1u);
    const WINUSB_INTERFACE_HANDLE handle = usbInterface.handle;
    // Taken out of the fixture so the fixture does not free it a second time at teardown.
    usbInterface.handle = nullptr;
    EXPECT_TRUE(usb.Free(handle));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Or-ing the counts loops until both are zero or 5 seconds pass, because the device may see
    // the closes later.
    while ((device.liveConnections("ep81") | device.liveConnections("ep02")) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(device.liveConnections("ep81"), 0u);
    EXPECT_EQ(device.liveConnections("ep02"), 0u);

    UCHAR speed = 0;
    ULONG length = 1;
    // A freed interface handle and the device file's handle are both not interface handles. Free
    // and queries must refuse both with ERROR_INVALID_HANDLE.
    for (WINUSB_INTERFACE_HANDLE bad : {handle, static_cast<WINUSB_INTERFACE_HANDLE>(file.get())}) {
        SetLastError(0);
        EXPECT_FALSE(usb.Free(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(usb.QueryDeviceInformation(bad, DEVICE_SPEED, &length, &speed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Free did not close the device file, not even when its handle was passed to Free directly.
    EXPECT_TRUE(file.valid());
}

#ifdef WINPORT_TEST_HOOKS
TEST_F(WinUsbTest, ARefusedReadPipeStartsNothing)
{
    simbus::Device device(winUsbDevice(bus));
    initialise(device);
    // The hook makes the next ReadPipe fail at once with the given error.
    winport::testhooks::refuseRead(0, ERROR_INVALID_USER_BUFFER);
    Bytes buffer(8, 0xEE);
    Overlapped o;
    // The event is set and Internal is given a marker beforehand, so the checks below can show
    // that a refused ReadPipe touched neither.
    SetEvent(o.event.get());
    o.ov.Internal = 0x1234;
    SetLastError(0);
    EXPECT_FALSE(usb.ReadPipe(usbInterface.handle, 0x81, buffer.data(), 8, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(o.ov.Internal, 0x1234u);
    EXPECT_TRUE(o.signalled()) << "the event is left as it was";
    SetLastError(0);
    // Nothing was left pending for CancelIoEx to find.
    EXPECT_FALSE(CancelIoEx(file.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}
#endif

} // namespace
