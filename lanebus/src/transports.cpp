/*
 * Opens and releases a channel's transport: either a WinUSB device file with its interface handle
 * and pipe IDs, or a pair of named pipe files under the device path. The open functions leave
 * every handle they got in the channel's records even when they fail. closeTransport releases
 * whatever does not hold its empty value, so it can follow a failed or partial open.
 * openPipeTransport calls closeTransport itself on failure, while openWinUsbTransport leaves that
 * to its caller. Each step and each failure is traced to standard output.
 */
#include "transports.h"

#include <cstdio>

namespace {

// Both pipe names must fit buffers of 512 wide characters: the path, the
// seven characters of the suffix and the terminating zero.
constexpr std::size_t kPipeNameBufferSize = 512;
// This is the length of "\PIPE00" and of "\PIPE01"; with the terminating zero, the longest path
// allowed is 504 characters (504 + 7 + 1 = 512).
constexpr std::size_t kPipeSuffixLength = 7;

// True when the scan found both a bulk IN and a bulk OUT pipe.
bool scanEndpoints(WinUsbApi& api, UCHAR endpointCount)
{
    // Pipe IDs are stored in api as the scan finds them, so a later bulk pipe of the same
    // direction replaces an earlier one.
    bool bulkIn = false;
    bool bulkOut = false;
    for (UCHAR index = 0; index < endpointCount; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!api.queryPipe(api.interfaceHandle, 0, index, &pipe))
            break; // a pipe that cannot be queried ends the scan, like an unknown type
        if (pipe.PipeType == UsbdPipeTypeBulk) {
            // Bit 7 of the endpoint address marks the IN direction: 0x81 is IN and 0x02 is OUT.
            if (pipe.PipeId & 0x80) {
                api.bulkInPipe = pipe.PipeId;
                bulkIn = true;
            } else {
                api.bulkOutPipe = pipe.PipeId;
                bulkOut = true;
            }
        } else if (pipe.PipeType == UsbdPipeTypeInterrupt) {
            // An interrupt pipe is recorded, but it does not count toward the result.
            api.interruptPipe = pipe.PipeId;
        } else {
            // Any other pipe type stops the scan, so the result rests only on the pipes before it.
            break;
        }
    }
    return bulkIn && bulkOut;
}

HANDLE openPipe(const std::wstring& name, DWORD flags)
{
    // OPEN_EXISTING makes the open fail when the pipe file is missing, instead of creating it.
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

} // namespace

bool openWinUsbTransport(Channel& channel, const std::wstring& devicePath)
{
    WinUsbApi& api = *channel.winusb;
    std::printf("devname= '%S'\n", devicePath.c_str());
    api.deviceFile = CreateFileW(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    const bool fileOpened = api.deviceFile != INVALID_HANDLE_VALUE;
    if (!fileOpened)
        std::printf("Failed to open driver-handle ('%S') = %d\n", devicePath.c_str(),
                    static_cast<int>(GetLastError()));
    // WinUSB is asked even without a file: its refusal belongs to the trace.
    if (!api.initialize(api.deviceFile, &api.interfaceHandle)) {
        // The handle is cleared so that closeTransport does not hand WinUsb_Free whatever the
        // failed set-up left in it.
        api.interfaceHandle = nullptr;
        std::printf("WinUsb_Initialize() -> FAILED\n");
        return false;
    }
    std::printf("WinUsb_Initialize() -> OK\n");

    UCHAR speed = 0;
    // On the way in, length is the size of the one-byte buffer that DEVICE_SPEED fills.
    ULONG length = sizeof speed;
    if (!api.queryDeviceInformation(api.interfaceHandle, DEVICE_SPEED, &length, &speed)) {
        std::printf("WinUsb_Initialize() -> FAILED\n");
        return false;
    }
    std::printf("device speed=%d\n", speed);

    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!api.queryInterfaceSettings(api.interfaceHandle, 0, &descriptor)) {
        std::printf("WinUsb_Initialize() -> FAILED\n");
        return false;
    }
    std::printf("NumEndpoints=%d\n", descriptor.bNumEndpoints);
    const bool bothPipes = scanEndpoints(api, descriptor.bNumEndpoints);
    // A device file that did not open still fails the call here, but only after the queries and
    // the scan have been traced.
    return fileOpened && bothPipes;
}

bool openPipeTransport(Channel& channel, const std::wstring& devicePath)
{
    PipePair& pipes = *channel.pipes;
    // PIPE00 is the read side and is opened overlapped; PIPE01 is the write side and is opened
    // with flags 0, for plain synchronous writes.
    const std::wstring readName = devicePath + L"\\PIPE00";
    const std::wstring writeName = devicePath + L"\\PIPE01";
    // This error is the one reported when the length check skips both opens.
    DWORD readError = ERROR_FILENAME_EXCED_RANGE;
    DWORD writeError = ERROR_FILENAME_EXCED_RANGE;
    // A path too long for the name buffers opens nothing rather than a cut name.
    if (devicePath.size() + kPipeSuffixLength + 1 <= kPipeNameBufferSize) {
        pipes.readPipe = openPipe(readName, FILE_FLAG_OVERLAPPED);
        // Each GetLastError is taken right after its own open, before a later call can overwrite
        // it.
        readError = GetLastError();
        pipes.writePipe = openPipe(writeName, 0);
        writeError = GetLastError();
    }
    // When the length check skipped the opens, the handles are judged by the values they held
    // before this call.
    if (pipes.readPipe == INVALID_HANDLE_VALUE) {
        std::printf("Failed to open read-handle ('%S') = %d\n", readName.c_str(),
                    static_cast<int>(readError));
        // operational is only ever cleared here, never set, so a channel already marked down fails
        // even when both pipes open.
        channel.operational = 0;
    }
    if (pipes.writePipe == INVALID_HANDLE_VALUE) {
        std::printf("Failed to open write-handle ('%S') = %d\n", writeName.c_str(),
                    static_cast<int>(writeError));
        channel.operational = 0;
    }
    if (channel.operational)
        return true;
    closeTransport(channel);
    return false;
}

void closeTransport(Channel& channel) noexcept
{
    // A transport is touched only when its record exists. Each handle is reset after it is closed,
    // so a second call closes nothing twice.
    if (channel.winusb) {
        WinUsbApi& api = *channel.winusb;
        if (api.interfaceHandle != nullptr)
            api.free(api.interfaceHandle);
        api.interfaceHandle = nullptr;
        if (api.deviceFile != INVALID_HANDLE_VALUE)
            CloseHandle(api.deviceFile);
        api.deviceFile = INVALID_HANDLE_VALUE;
    }
    if (channel.pipes) {
        PipePair& pipes = *channel.pipes;
        if (pipes.readPipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipes.readPipe);
        if (pipes.writePipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipes.writePipe);
        pipes.readPipe = pipes.writePipe = INVALID_HANDLE_VALUE;
    }
}
