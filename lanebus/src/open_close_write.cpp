// Bringing a channel into being, sending bytes over it, taking it down.
#include "c_boundary.h"
#include "debug_log.h"
#include "library_state.h"
#include "transports.h"

#include <cstdio>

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

void closeEventHandle(HANDLE& event) noexcept
{
    if (event != INVALID_HANDLE_VALUE && event != nullptr)
        CloseHandle(event);
    event = INVALID_HANDLE_VALUE;
}

// A channel being opened. It holds its slot from the moment the channel is
// stored there and, unless the open completes, undoes on leaving what the
// open had done: events, transport, ring and records, and frees the slot.
// No reader thread exists before the open completes.
class PendingOpen {
public:
    PendingOpen(std::unique_ptr<Channel>& slot, std::unique_ptr<Channel> channel) noexcept
        : slot_(slot)
    {
        slot_ = std::move(channel);
    }
    ~PendingOpen()
    {
        if (completed_)
            return;
        Channel& channel = *slot_;
        closeEventHandle(channel.wakeEvent);
        closeEventHandle(channel.endedEvent);
        closeTransport(channel);
        freeRing(channel);
        slot_.reset();
    }
    PendingOpen(const PendingOpen&) = delete;
    PendingOpen& operator=(const PendingOpen&) = delete;

    Channel& channel() const noexcept { return *slot_; }
    void complete() noexcept { completed_ = true; }

private:
    std::unique_ptr<Channel>& slot_;
    bool completed_ = false;
};

// An open that cannot complete (pipe files, a WinUSB transport that could
// not move data, memory, events or thread not had) ends with the one code of
// a failed open, with everything released.
constexpr std::int32_t kOpenFailed = LANEBUS_EPIPES;

std::int32_t openChannel(std::uint32_t channelId, std::uint32_t bufferCount)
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
    // Built before the slot is taken: a channel that cannot be built takes nothing.
    PendingOpen open(library().channelTable[static_cast<std::size_t>(slot)],
                     std::make_unique<Channel>(count, entry->kind));
    Channel& channel = open.channel();
    channel.operational = 1;
    channel.stop = 0;
    channel.readPending = 0;
    channel.ringFull = 0;

    // A WinUSB channel that could not move data would only fail later, after
    // its caller had started talking to the box: winusb.dll unusable (no
    // record), or its transport incomplete.
    if (entry->kind == kWinUsbKind &&
        (!channel.winusb || !openWinUsbTransport(channel, entry->devicePath)))
        return kOpenFailed;
    if (channel.pipes && !openPipeTransport(channel, entry->devicePath))
        return kOpenFailed;

    channel.wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    channel.endedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (channel.wakeEvent == nullptr || channel.endedEvent == nullptr)
        return kOpenFailed; // without them the thread could never be stopped
    channel.thread = CreateThread(nullptr, 0, readerThread, &channel, 0, nullptr);
    if (channel.thread == nullptr) {
        channel.thread = INVALID_HANDLE_VALUE;
        return kOpenFailed;
    }
    open.complete();
    return slot;
}

std::int32_t writeChannel(std::int32_t handle, const void* data, std::int32_t length)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    if (!channel->operational)
        return LANEBUS_EDOWN;

    ULONG written = 0;
    BOOL sent = TRUE; // a channel without a transport (test builds' other kinds) sends nothing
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

std::int32_t closeChannel(std::int32_t handle)
{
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

} // namespace

extern "C" {

LANEBUS_API int32_t lanebusOpen(uint32_t channelId, uint32_t bufferCount)
{
    return guardedCall(kOpenFailed, [&] { return openChannel(channelId, bufferCount); });
}

LANEBUS_API int32_t lanebusWrite(int32_t handle, const void* data, int32_t length)
{
    // The transport's own failure (a platform call that throws) is a refused write.
    return guardedCall(LANEBUS_EWRITE, [&] { return writeChannel(handle, data, length); });
}

LANEBUS_API int32_t lanebusClose(int32_t handle)
{
    std::printf("lanebusClose: handle=%d\n", handle);
    std::fflush(stdout);
    // Nothing of the channel is freed before its thread has ended, so a close
    // that fails on the way leaves the channel in its slot, to be closed again.
    return guardedCall(LANEBUS_ETHREAD, [&] { return closeChannel(handle); });
}

} // extern "C"
