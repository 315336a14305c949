#include "channel.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kPassTimeoutMs = 3000;

ChannelCallback takeCallback(Channel& channel, bool error, std::uint32_t& user)
{
    // The callback and its user value are read as one pair.
    channel.guard.lock();
    const ChannelCallback callback = error ? channel.errorCallback : channel.dataCallback;
    user = error ? channel.errorUser : channel.dataUser;
    channel.guard.unlock();
    return callback;
}

void callBack(Channel& channel, bool error)
{
    std::uint32_t user = 0;
    if (const ChannelCallback callback = takeCallback(channel, error, user))
        callback(error ? LANEBUS_ERROR_CALLBACK : LANEBUS_DATA_CALLBACK, user);
}

// A failed read ends reception for good: the channel is no longer operational.
void failReception(Channel& channel)
{
    channel.operational = 0;
    signalDataEvent(channel);
    callBack(channel, true);
    channel.readPending = 0;
}

// Issues one read into the node at the write position. False when the
// transport refused it at once, so that nothing is outstanding.
bool issueRead(Channel& channel, RxBuffer* node, HANDLE ioEvent)
{
    std::memset(&channel.overlapped, 0, sizeof channel.overlapped);
    channel.overlapped.hEvent = ioEvent;
    BOOL started;
    if (channel.winusb) {
        WinUsbApi& api = *channel.winusb;
        started = api.readPipe(api.interfaceHandle, static_cast<UCHAR>(api.bulkInPipe), node->data,
                               kReceiveBufferSize, nullptr, &channel.overlapped);
    } else {
        started = ReadFile(channel.pipes->readPipe, node->data, kReceiveBufferSize, nullptr,
                           &channel.overlapped);
    }
    // Done at once or pending: either way the I/O event tells the outcome.
    return started || GetLastError() == ERROR_IO_PENDING;
}

// Called once the I/O event has told that the read ended: whatever error its
// result reports, "incomplete" included, is a failed read. Waiting for another
// signal would stall the channel, as none comes for a read that has ended.
void takeReadResult(Channel& channel)
{
    DWORD count = 0;
    if (!GetOverlappedResult(channel.readFile(), &channel.overlapped, &count, FALSE)) {
        failReception(channel);
        return;
    }
    RxBuffer* node = channel.writeNode.load(std::memory_order_relaxed);
    const bool wasEmpty = node == channel.readNode.load(std::memory_order_acquire);
    node->length = count;
    channel.writeNode.store(node->next, std::memory_order_release); // hands the buffer over
    if (wasEmpty)
        signalDataEvent(channel);
    callBack(channel, false);
    channel.readPending = 0;
}

// Makes sure that an outstanding read can no longer complete into the
// channel's OVERLAPPED record or its ring: cancel it and wait for its end.
void settleOutstandingRead(Channel& channel)
{
    if (!channel.readPending)
        return;
    CancelIoEx(channel.readFile(), &channel.overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(channel.readFile(), &channel.overlapped, &ignored, TRUE);
    channel.readPending = 0;
}

} // namespace

DWORD WINAPI readerThread(LPVOID parameter)
{
    Channel& channel = *static_cast<Channel*>(parameter);
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        std::printf("LaneBus Error: SetThreadPriority() failed, stat=0x%08x\n",
                    static_cast<unsigned>(GetLastError()));
        std::fflush(stdout);
    }

    const HANDLE ioEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    channel.readPending = 0;
    channel.ringFull = 0;
    std::memset(&channel.overlapped, 0, sizeof channel.overlapped);
    // Without an I/O event no read could ever be taken: the channel cannot receive.
    if (ioEvent == nullptr && channel.operational && channel.hasTransport())
        failReception(channel);

    const HANDLE waitHandles[2] = {channel.wakeEvent, ioEvent};
    const DWORD waitCount = ioEvent != nullptr ? 2 : 1;
    for (;;) {
        if (channel.operational && !channel.readPending && channel.hasTransport()) {
            RxBuffer* node = channel.writeNode.load(std::memory_order_relaxed);
            if (node->next == channel.readNode.load(std::memory_order_acquire)) {
                channel.ringFull = 1;
                // A consumer that emptied the ring before the flag was up woke no
                // one; looked for again now (both sides sequentially consistent).
                if (node == channel.readNode.load())
                    SetEvent(channel.wakeEvent);
            } else {
                channel.readPending = 1;
                channel.ringFull = 0;
                if (!issueRead(channel, node, ioEvent)) {
                    channel.readPending = 0;
                    failReception(channel);
                }
            }
        }

        const DWORD woken = WaitForMultipleObjects(waitCount, waitHandles, FALSE, kPassTimeoutMs);
        if (woken == WAIT_OBJECT_0) {
            if (channel.stop)
                break;
        } else if (woken == WAIT_OBJECT_0 + 1 && channel.readPending) {
            takeReadResult(channel);
        }
    }

    settleOutstandingRead(channel);
    const HANDLE endedEvent = channel.endedEvent;
    // From here on the channel may be freed at any moment.
    SetEvent(endedEvent);
    if (ioEvent != nullptr)
        CloseHandle(ioEvent);
    return 0;
}
