// The WinUSB stand-in: an interface handle over a device file of the
// simulated bus, with one connection per endpoint socket. Transfers use
// winport's bus I/O, so reads complete, cancel and report like ReadFile's.
#include "winport/bus_io.h"

// Only the WinUSB entry points leave this library (built with hidden visibility).
#pragma GCC visibility push(default)
#include "winport/winusb.h"
#pragma GCC visibility pop

#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace busio = winport::busio;
namespace bus = winport::bus;

// One endpoint's descriptor together with the connection to that endpoint's socket.
struct Pipe {
    bus::EndpointDescriptor descriptor;
    busio::ConnectionPtr connection;
};

// The object behind a WINUSB_INTERFACE_HANDLE. It keeps the device handle, the device descriptor
// and one pipe per endpoint, in descriptor order. When its handle closes, handleClosed disconnects
// every pipe.
class Interface final : public busio::HandleObject {
public:
    Interface(HANDLE deviceFile, bus::DeviceDescriptor descriptor, std::vector<Pipe> pipes)
        : deviceFile(deviceFile), descriptor(descriptor), pipes(std::move(pipes))
    {
    }

    void handleClosed() override
    {
        for (const Pipe& pipe : pipes)
            busio::disconnect(pipe.connection);
    }

    // Pipe with that endpoint address and direction, or null.
    const Pipe* pipe(UCHAR address, bool in) const
    {
        // Bit 7 of the address gives the direction: set means IN. For example, 0x81 passes for a
        // read, but 0x01 is refused for a read before the search begins.
        if (((address & 0x80) != 0) != in)
            return nullptr;
        for (const Pipe& p : pipes)
            if (p.descriptor.address == address)
                return &p;
        return nullptr;
    }

    const HANDLE deviceFile; // reads are cancelled through it, as on Windows
    const bus::DeviceDescriptor descriptor;
    const std::vector<Pipe> pipes;
};

// Sets the error code and returns FALSE, so each failure path can be a single return.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// A handle that is unknown, or that belongs to another kind of object, fails the cast and reports
// ERROR_INVALID_HANDLE.
std::shared_ptr<Interface> lookupInterface(WINUSB_INTERFACE_HANDLE handle)
{
    auto object = std::dynamic_pointer_cast<Interface>(busio::lookupForeignHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

} // namespace

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle)
{
    if (interfaceHandle == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const auto deviceFile = busio::lookupDeviceFile(deviceHandle);
    if (!deviceFile)
        return FALSE;
    const auto info = busio::queryDescriptor(deviceFile->connection);
    if (!info)
        return FALSE;
    // The simulated device's failure bits can force this step to fail.
    if (info->descriptor.failures & bus::kFailInitialize)
        return fail(ERROR_GEN_FAILURE);

    // Each endpoint is connected in descriptor order. WinUsb_QueryPipe's pipeIndex counts
    // positions in this order.
    std::vector<Pipe> pipes;
    for (const bus::EndpointDescriptor& endpoint : info->endpoints) {
        // A pipe type outside USBD_PIPE_TYPE cannot be reported back.
        if (endpoint.pipeType > UsbdPipeTypeInterrupt)
            return fail(ERROR_GEN_FAILURE);
        auto connection = busio::connectToDevice(deviceFile->entryFolder->fd(),
                                                 bus::endpointSocketName(endpoint.address));
        if (!connection) {
            // The error is saved first, so the cleanup below cannot replace it. The pipes already
            // connected are closed, so nothing is left open on failure.
            const DWORD error = GetLastError();
            for (const Pipe& opened : pipes)
                busio::disconnect(opened.connection);
            return fail(error);
        }
        pipes.push_back({endpoint, std::move(connection)});
    }
    *interfaceHandle = busio::insertForeignHandle(
        std::make_shared<Interface>(deviceHandle, info->descriptor, std::move(pipes)));
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle)
{
    // Checks the handle's kind first, so CloseHandle is never applied to a handle that is not an
    // interface.
    if (!lookupInterface(interfaceHandle))
        return FALSE;
    return CloseHandle(interfaceHandle); // closes the endpoint connections, cancelling their reads
}

BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                   UCHAR alternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor)
{
    const auto object = lookupInterface(interfaceHandle);
    if (!object)
        return FALSE;
    if (descriptor == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (object->descriptor.failures & bus::kFailInterfaceQuery)
        return fail(ERROR_GEN_FAILURE);
    // Only alternate setting 0 exists; any other number reports that there are no more items.
    if (alternateInterfaceNumber != 0)
        return fail(ERROR_NO_MORE_ITEMS); // the devices have one setting
    // The memcpy below copies the whole descriptor and stays within the caller's struct.
    static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == sizeof object->descriptor.interfaceDescriptor);
    std::memcpy(descriptor, object->descriptor.interfaceDescriptor, sizeof *descriptor);
    return TRUE;
}

BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, PVOID buffer)
{
    const auto object = lookupInterface(interfaceHandle);
    if (!object)
        return FALSE;
    if (informationType != DEVICE_SPEED || bufferLength == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // A missing or too-small buffer still gets the needed length, 1, written back.
    if (*bufferLength < 1 || buffer == nullptr) {
        *bufferLength = 1;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (object->descriptor.failures & bus::kFailSpeedQuery)
        return fail(ERROR_GEN_FAILURE);
    *static_cast<UCHAR*>(buffer) = object->descriptor.speed;
    *bufferLength = 1;
    return TRUE;
}

#ifndef WINUSB_WITHOUT_QUERY_PIPE
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber,
                      UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation)
{
    const auto object = lookupInterface(interfaceHandle);
    if (!object)
        return FALSE;
    if (pipeInformation == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // pipeIndex is a position in the pipes, not an endpoint address.
    if (alternateInterfaceNumber != 0 || pipeIndex >= object->pipes.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const bus::EndpointDescriptor& endpoint = object->pipes[pipeIndex].descriptor;
    std::uint8_t packetSize[2];
    // The two bytes are assembled low byte first. For example, 0x40 then 0x00 gives 64 on any
    // host.
    std::memcpy(packetSize, &endpoint.maxPacketSize, sizeof packetSize); // little-endian on the wire
    // The range check in WinUsb_Initialize keeps this cast within USBD_PIPE_TYPE.
    pipeInformation->PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.pipeType);
    pipeInformation->PipeId = endpoint.address;
    pipeInformation->MaximumPacketSize = static_cast<USHORT>(packetSize[0] | packetSize[1] << 8);
    pipeInformation->Interval = endpoint.interval;
    return TRUE;
}
#endif

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped)
{
    // The count is zeroed before any check, so every failure reports 0 transferred.
    if (lengthTransferred != nullptr)
        *lengthTransferred = 0;
    const auto object = lookupInterface(interfaceHandle);
    if (!object)
        return FALSE;
    const Pipe* pipe = object->pipe(pipeId, true);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // Without an OVERLAPPED the read completes before returning; with one, it is started and
    // completes later.
    if (overlapped == nullptr)
        return busio::readTransfer(pipe->connection, object->deviceFile, buffer, bufferLength,
                                   lengthTransferred, nullptr);
    return busio::startRead(pipe->connection, object->deviceFile, buffer, bufferLength,
                            lengthTransferred, overlapped);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped)
{
    if (lengthTransferred != nullptr)
        *lengthTransferred = 0;
    const auto object = lookupInterface(interfaceHandle);
    if (!object)
        return FALSE;
    // This is checked before the pipe lookup, so an overlapped write to a bad pipe reports
    // ERROR_NOT_SUPPORTED.
    if (overlapped != nullptr)
        return fail(ERROR_NOT_SUPPORTED); // writes are synchronous here
    // Write pipes need bit 7 of the address clear.
    const Pipe* pipe = object->pipe(pipeId, false);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return busio::writeTransfer(pipe->connection, buffer, bufferLength, lengthTransferred);
}
