// Bringing a channel into being, sending bytes over it, taking it down.
#include "debug_log.h"
#include "library_state.h"
#include "transports.h"

#include <cstdio>
#include <new>

namespace {

constexpr std::uint32_t kMinBuffers = 8;
constexpr std::uint32_t kMaxBuffers = 256;
constexpr DWORD kCloseWaitMs = 5000;

int lowestFreeSlot()
{
    const auto& table = library().channelTable;
    for (int slot = 0; slot < kChannelSlots; ++slot)
        if (!table[static_cast<std::size_t>(slot)])
            return slot;
    return -1;
}

void closeEventHandle(HANDLE& event)
{
    if (event != INVALID_HANDLE_VALUE && event != nullptr)
        CloseHandle(event);
    event = INVALID_HANDLE_VALUE;
}

// Undoes an open that cannot complete, before any reader thread exists.
int abandonOpen(int slot, std::int32_t result)
{
    auto& held = library().channelTable[static_cast<std::size_t>(slot)];
    closeEventHandle(held->wakeEvent);
    closeEventHandle(held->endedEvent);
    closeTransport(*held);
    freeRing(*held);
    held.reset();
    return result;
}

} // namespace

extern "C" {

LANEBUS_API int32_t lanebusOpen(uint32_t channelId, uint32_t bufferCount)
{
    if (channelId >= kChannelSlots)
        return LANEBUS_ENOCHANNEL;
    const int slot = lowestFreeSlot();
    if (slot < 0)
        return LANEBUS_ENOSLOT;
    const ChannelEntry* entry = library().channelList.find(channelId);
    if (entry == nullptr)
        return LANEBUS_ENOCHANNEL;

    const std::uint32_t count =
        bufferCount < kMinBuffers ? kMinBuffers : bufferCount > kMaxBuffers ? kMaxBuffers : bufferCount;
    auto& held = library().channelTable[static_cast<std::size_t>(slot)];
    try {
        held = std::make_unique<Channel>(count, entry->kind);
    } catch (const std::bad_alloc&) {
        return LANEBUS_EDOWN;
    }
    Channel& channel = *held;
    channel.operational = 1;
    channel.stop = 0;
    channel.readPending = 0;
    channel.ringFull = 0;

    if (channel.winusb)
        openWinUsbTransport(channel, entry->devicePath);
    if (channel.pipes && !openPipeTransport(channel, entry->devicePath))
        return abandonOpen(slot, LANEBUS_EPIPES);

    channel.wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    channel.endedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (channel.wakeEvent == nullptr || channel.endedEvent == nullptr)
        return abandonOpen(slot, LANEBUS_EDOWN); // without them the thread could never be stopped
    channel.thread = CreateThread(nullptr, 0, readerThread, &channel, 0, nullptr);
    if (channel.thread == nullptr) {
        channel.thread = INVALID_HANDLE_VALUE;
        return abandonOpen(slot, LANEBUS_EDOWN);
    }
    return slot;
}

LANEBUS_API int32_t lanebusWrite(int32_t handle, const void* data, int32_t length)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    if (!channel->operational)
        return LANEBUS_EDOWN;

    ULONG written = 0;
    BOOL sent = TRUE; // a channel without a transport sends nothing
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    if (channel->winusb) {
        WinUsbApi& api = *channel->winusb;
        sent = api.writePipe(api.interfaceHandle, static_cast<UCHAR>(api.bulkOutPipe), bytes,
                             static_cast<ULONG>(length), &written, nullptr);
    } else if (channel->pipes) {
        DWORD count = 0;
        sent = WriteFile(channel->pipes->writePipe, bytes, static_cast<DWORD>(length), &count, nullptr);
        written = count;
    }
    if (!sent)
        return LANEBUS_EWRITE;
    if (written != static_cast<ULONG>(length)) {
        std::printf("lanebusWrite: length=%d, n_written=%d\n", length, static_cast<int>(written));
        std::fflush(stdout);
        // Bytes that did not go out would leave a hole in what the box receives.
        return LANEBUS_EWRITE;
    }
    return LANEBUS_OK;
}

LANEBUS_API int32_t lanebusClose(int32_t handle)
{
    std::printf("lanebusClose: handle=%d\n", handle);
    std::fflush(stdout);
    if (!isHandleInRange(handle))
        return LANEBUS_EHANDLE;
    auto& held = library().channelTable[static_cast<std::size_t>(handle)];
    if (!held)
        return LANEBUS_OK;
    Channel& channel = *held;

    channel.stop = 1;
    SetEvent(channel.wakeEvent);
    if (WaitForSingleObject(channel.endedEvent, kCloseWaitMs) != WAIT_OBJECT_0) {
        debugLog("LaneBus Error: Thread NOT terminated.\n");
        return LANEBUS_ETHREAD;
    }
    // The reader thread has ended: no read can complete into the channel any more.
    channel.guard.lock();
    if (channel.ownDataEvent)
        closeEventHandle(channel.dataEvent);
    channel.guard.unlock();
    closeEventHandle(channel.thread);
    closeEventHandle(channel.wakeEvent);
    closeEventHandle(channel.endedEvent);
    closeTransport(channel);
    freeRing(channel);
    held.reset();
    return LANEBUS_OK;
}

} // extern "C"
