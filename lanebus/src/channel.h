// One open channel to a box: its transport record, the flags and events
// shared with its reader thread, and its ring of receive buffers.
#pragma once

#include "lanebus/lanebus.h"
#include "loaded_module.h"
#include "platform.h"
#include "spin_lock.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Kinds of channel list entries: which interface class the box was found in.
constexpr std::int32_t kPipeDriverKind = 1;
constexpr std::int32_t kWinUsbKind = 2;

constexpr std::uint32_t kReceiveBufferSize = 1024;

// One node of the receive ring.
struct RxBuffer {
    std::uint32_t length = 0;
    std::uint8_t data[kReceiveBufferSize];
    RxBuffer* next = nullptr;
};

// The pipe-driver transport: read pipe (overlapped reads), write pipe (synchronous writes).
struct PipePair {
    HANDLE readPipe = INVALID_HANDLE_VALUE;
    HANDLE writePipe = INVALID_HANDLE_VALUE;
};

using WinUsbInitializeFn = BOOL(WINAPI*)(HANDLE, PWINUSB_INTERFACE_HANDLE);
using WinUsbFreeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE);
using WinUsbQueryInterfaceSettingsFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR,
                                                     PUSB_INTERFACE_DESCRIPTOR);
using WinUsbQueryDeviceInformationFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID);
using WinUsbQueryPipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR,
                                        PWINUSB_PIPE_INFORMATION);
using WinUsbReadPipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG,
                                       LPOVERLAPPED);
using WinUsbWritePipeFn = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG,
                                        LPOVERLAPPED);

// The WinUSB transport: winusb.dll loaded for this channel alone, its entry
// points, and the interface and pipes that the open finds.
struct WinUsbApi {
    std::uint32_t bulkInPipe = 0;
    std::uint32_t bulkOutPipe = 0;
    std::uint32_t interruptPipe = 0;
    WINUSB_INTERFACE_HANDLE interfaceHandle = nullptr;
    HANDLE deviceFile = INVALID_HANDLE_VALUE;
    LoadedModule module; // unloaded with the record
    std::uint8_t allFound = 0;
    WinUsbInitializeFn initialize = nullptr;
    WinUsbFreeFn free = nullptr;
    WinUsbQueryInterfaceSettingsFn queryInterfaceSettings = nullptr;
    WinUsbQueryDeviceInformationFn queryDeviceInformation = nullptr;
    WinUsbQueryPipeFn queryPipe = nullptr;
    WinUsbReadPipeFn readPipe = nullptr;
    WinUsbWritePipeFn writePipe = nullptr;
};

// Loads winusb.dll from the system folder and looks up its seven entry
// points; the record is complete only when allFound is 1.
std::unique_ptr<WinUsbApi> buildWinUsbApi();

struct Channel {
    // Throws std::bad_alloc when memory runs out, having freed whatever it
    // had made and unloaded winusb.dll.
    Channel(std::uint32_t bufferCount, std::int32_t kind);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool hasTransport() const { return pipes || winusb; }
    // The file that the reader's reads run on (for their results and cancelling).
    HANDLE readFile() const { return pipes ? pipes->readPipe : winusb->deviceFile; }

    std::unique_ptr<PipePair> pipes;
    std::unique_ptr<WinUsbApi> winusb;
    std::atomic<std::uint8_t> operational{0};
    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint8_t> readPending{0};
    std::atomic<std::uint8_t> ringFull{0};
    std::uint8_t ownDataEvent = 0;          // under guard
    HANDLE dataEvent = INVALID_HANDLE_VALUE; // under guard
    HANDLE wakeEvent = INVALID_HANDLE_VALUE;
    HANDLE endedEvent = INVALID_HANDLE_VALUE;
    HANDLE thread = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    std::uint32_t bufferCount;
    std::atomic<RxBuffer*> writeNode{nullptr};
    std::atomic<RxBuffer*> readNode{nullptr};
    ChannelCallback dataCallback = nullptr;  // under guard, with dataUser
    ChannelCallback errorCallback = nullptr; // under guard, with errorUser
    std::uint32_t dataUser = 0;
    std::uint32_t errorUser = 0;

    // Keeps a callback with its user value, and the data event with its
    // ownership, whole while the reader thread takes them.
    SpinLock guard;
};

// Frees every node of the ring and both transport records (unloading
// winusb.dll); only while no read can complete into them.
void freeRing(Channel& channel) noexcept;

// Signals the data event, if the channel has one, under the guard so that an
// event being replaced and closed is never signalled.
void signalDataEvent(Channel& channel);

// The channel's reader thread; the parameter is the Channel.
DWORD WINAPI readerThread(LPVOID parameter);
