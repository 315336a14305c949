#include "channel.h"

#include "debug_log.h"

namespace {

// Frees the nodes from `start` on, following `next` until it comes back to
// `start` or finds none: a whole ring, or one still being built.
struct FreeRingNodes {
    void operator()(RxBuffer* start) const noexcept
    {
        if (start == nullptr)
            return;
        RxBuffer* node = start;
        do {
            RxBuffer* next = node->next;
            delete node;
            node = next;
        } while (node != nullptr && node != start);
    }
};

using RingNodes = std::unique_ptr<RxBuffer, FreeRingNodes>;

// An empty ring of count + 1 nodes, given by its first node: one node always
// stays free, so that "full" and "empty" differ. Each new node goes in right
// after the first, so the ring is whole (and freed whole) at every step.
RingNodes makeRing(std::uint32_t count)
{
    RingNodes first(new RxBuffer);
    first->next = first.get();
    for (std::uint32_t i = 0; i < count; ++i) {
        RxBuffer* node = new RxBuffer;
        node->next = first->next;
        first->next = node;
    }
    return first;
}

} // namespace

Channel::Channel(std::uint32_t count, std::int32_t kind) : bufferCount(count)
{
    if (kind == kPipeDriverKind) {
        pipes = std::make_unique<PipePair>();
    } else if (kind == kWinUsbKind) {
        winusb = buildWinUsbApi();
        if (!winusb->allFound) {
            debugLog("LANEBUS: Failed to setup WinUSB Driver!\n");
            winusb.reset(); // unloads winusb.dll, if it was loaded, with the record
        }
    }

    // Made last and handed over only once complete: when memory runs out on
    // the way, the nodes made so far and the transport records (the loaded
    // winusb.dll with them) are freed as the constructor is left.
    RxBuffer* const first = makeRing(count).release();
    writeNode.store(first, std::memory_order_relaxed);
    readNode.store(first, std::memory_order_relaxed);
}

Channel::~Channel() { freeRing(*this); }

void freeRing(Channel& channel) noexcept
{
    FreeRingNodes{}(channel.writeNode.load(std::memory_order_acquire));
    channel.readNode = nullptr;
    channel.writeNode = nullptr;
    channel.pipes.reset();
    channel.winusb.reset(); // unloads winusb.dll, then frees the record
}

void signalDataEvent(Channel& channel)
{
    channel.guard.lock();
    if (channel.dataEvent != INVALID_HANDLE_VALUE)
        SetEvent(channel.dataEvent);
    channel.guard.unlock();
}
