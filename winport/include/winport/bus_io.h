// Host side of the simulated bus, shared by winport's file services and the
// WinUSB stand-in library (which links winport): connections to device
// sockets, the transfers on them, and a way for another library to keep its
// objects in winport's handle table. Internal to the stand-in; the product
// never includes it.
#pragma once

#include "winport/bus_protocol.h"
#include "winport/windows.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#define WINPORT_API __attribute__((visibility("default")))

namespace winport::busio {

// One open connection to a device socket. Opaque outside winport; shared so
// that a transfer in flight keeps the descriptor alive while another thread
// closes the handle.
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A folder of the bus held open (O_PATH), so that what is inside it is
// reached without resolving the bus folder by name again; closed when its
// last owner lets go.
class OpenFolder {
public:
    explicit OpenFolder(int fd) : fd_(fd) {}
    ~OpenFolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};
using FolderPtr = std::shared_ptr<const OpenFolder>;

// Connects to the device socket `name` in the open folder `folder` and waits,
// for at most the handshake timeout, for the device's greeting. The name is
// opened once without following a symbolic link, checked to be a socket and
// connected to through that descriptor. Null with the last error set when
// the device is absent (ERROR_FILE_NOT_FOUND), the name is no socket (a link
// included), the socket is served by another user or the device refuses
// (ERROR_ACCESS_DENIED; or the device's error), or it does not answer in time
// (ERROR_SEM_TIMEOUT).
WINPORT_API ConnectionPtr connectToDevice(int folder, const std::string& name);

// Ends the connection at once: pending reads on it complete with
// ERROR_OPERATION_ABORTED, the device sees the close, later transfers fail.
WINPORT_API void disconnect(const ConnectionPtr& connection);

// One OUT transfer: sends `size` bytes and waits for the device's answer.
// TRUE with *written = bytes taken (may be fewer: a short write); else FALSE
// with the last error (the device's, or ERROR_DEVICE_NOT_CONNECTED).
WINPORT_API BOOL writeTransfer(const ConnectionPtr& connection, const void* data, DWORD size,
                               DWORD* written);

// Starts an overlapped IN transfer into `buffer`. As on Windows, when no
// earlier read of the connection is pending and data is already there, it
// completes at once: TRUE, *read set, OVERLAPPED written, event signalled. A
// device already gone fails it at once (FALSE, ERROR_DEVICE_NOT_CONNECTED, no
// signal). Otherwise FALSE with ERROR_IO_PENDING; the completion sets
// overlapped->Internal/InternalHigh and then signals overlapped->hEvent.
// CancelIoEx(owner) cancels it. The buffer and OVERLAPPED must stay valid
// until it completes or is cancelled.
WINPORT_API BOOL startRead(const ConnectionPtr& connection, HANDLE owner, void* buffer, DWORD size,
                           DWORD* read, OVERLAPPED* overlapped);

// A blocking IN transfer (handles opened without FILE_FLAG_OVERLAPPED). When
// `overlapped` is given it is filled and signalled as well.
WINPORT_API BOOL readTransfer(const ConnectionPtr& connection, HANDLE owner, void* buffer,
                              DWORD size, DWORD* read, OVERLAPPED* overlapped);

struct DeviceInfo {
    bus::DeviceDescriptor descriptor;
    std::vector<bus::EndpointDescriptor> endpoints;
};

// Asks a device file connection for its descriptor (bounded by the handshake
// timeout). Empty with the last error set on failure.
WINPORT_API std::optional<DeviceInfo> queryDescriptor(const ConnectionPtr& connection);

// What CreateFileW made of a WinUSB device path.
struct DeviceFile {
    ConnectionPtr connection; // the "device" socket
    FolderPtr entryFolder;    // the entry folder (holds the endpoint sockets)
};

// The device file behind `handle`; empty with ERROR_INVALID_HANDLE when the
// handle is not one.
WINPORT_API std::optional<DeviceFile> lookupDeviceFile(HANDLE handle);

// An object of another library kept in winport's handle table.
class WINPORT_API HandleObject {
public:
    virtual ~HandleObject();
    // Called once, when CloseHandle removes the object's handle.
    virtual void handleClosed();
};

WINPORT_API HANDLE insertForeignHandle(std::shared_ptr<HandleObject> object);
// Null with ERROR_INVALID_HANDLE when `handle` does not name such an object.
WINPORT_API std::shared_ptr<HandleObject> lookupForeignHandle(HANDLE handle);

// How long an open waits for the greeting and a descriptor query for its
// answer (5 s unless changed; tests shorten it). Returns the previous value.
WINPORT_API std::chrono::milliseconds setHandshakeTimeout(std::chrono::milliseconds timeout);

} // namespace winport::busio
