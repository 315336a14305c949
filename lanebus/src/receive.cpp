// The receive side as a caller sees it: taking buffers, waiting for them,
// callbacks and the notification event.
#include "library_state.h"

#include <cstring>

extern "C" {

LANEBUS_API int32_t lanebusRead(int32_t handle, void* buffer, uint32_t bufferSize, int32_t* received)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    if (!channel->operational)
        return LANEBUS_EDOWN;
    RxBuffer* node = channel->readNode.load(std::memory_order_relaxed);
    if (node == channel->writeNode.load(std::memory_order_acquire))
        return LANEBUS_EEMPTY;

    const std::uint32_t count = node->length < bufferSize ? node->length : bufferSize;
    if (count > 0)
        std::memcpy(buffer, node->data, count);
    *received = static_cast<int32_t>(count);
    RxBuffer* next = node->next;
    channel->readNode.store(next); // the node is free again; ordered before the ringFull look
    if (next == channel->writeNode.load(std::memory_order_acquire) && channel->ringFull)
        SetEvent(channel->wakeEvent);
    return LANEBUS_OK;
}

LANEBUS_API int32_t lanebusReadWait(int32_t handle, uint32_t timeoutMs, void* buffer,
                                    uint32_t bufferSize, int32_t* received)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    if (!channel->operational)
        return LANEBUS_EDOWN;

    channel->guard.lock();
    if (!channel->ownDataEvent) {
        // A caller's event is not closed; the reader thread just stops signalling it.
        const HANDLE own = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (own != nullptr) {
            channel->dataEvent = own;
            channel->ownDataEvent = 1;
        }
    }
    // Only the own event is waited on. When it could not be made, whatever is
    // in place (a caller's event, or none) stays as it was, neither waited on
    // nor its signal taken, and the next call tries again.
    const HANDLE ownEvent = channel->ownDataEvent ? channel->dataEvent : nullptr;
    channel->guard.unlock();

    // Only this thread replaces or closes the own event, so it stays valid
    // during the wait. No event to wait on counts as a failed wait, and a
    // failed wait counts as a signal: the read follows at once.
    if (ownEvent != nullptr && WaitForSingleObject(ownEvent, timeoutMs) == WAIT_TIMEOUT)
        return LANEBUS_ETIMEOUT;
    return lanebusRead(handle, buffer, bufferSize, received);
}

LANEBUS_API int32_t lanebusSetCallback(int32_t handle, ChannelCallback handler, int32_t which,
                                       uint32_t userValue)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    channel->guard.lock();
    if (which == LANEBUS_DATA_CALLBACK) {
        channel->dataCallback = handler;
        channel->dataUser = userValue;
    } else if (which == LANEBUS_ERROR_CALLBACK) {
        channel->errorCallback = handler;
        channel->errorUser = userValue;
    }
    channel->guard.unlock();
    return LANEBUS_OK;
}

LANEBUS_API int32_t lanebusSetNotificationEvent(int32_t handle, void* eventHandle)
{
    Channel* channel = channelFor(handle);
    if (channel == nullptr)
        return LANEBUS_EHANDLE;
    channel->guard.lock();
    if (channel->ownDataEvent) {
        if (channel->dataEvent != INVALID_HANDLE_VALUE)
            CloseHandle(channel->dataEvent);
        channel->ownDataEvent = 0;
    }
    channel->dataEvent = static_cast<HANDLE>(eventHandle);
    channel->guard.unlock();
    return LANEBUS_OK;
}

} // extern "C"
