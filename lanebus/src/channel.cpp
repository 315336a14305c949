#include "channel.h"

#include "debug_log.h"

Channel::Channel(std::uint32_t count, std::int32_t kind) : bufferCount(count)
{
    if (kind == kPipeDriverKind) {
        pipes = std::make_unique<PipePair>();
    } else if (kind == kWinUsbKind) {
        winusb = buildWinUsbApi();
        if (!winusb->allFound) {
            debugLog("LANEBUS: Failed to setup WinUSB Driver!\n");
            if (winusb->module != nullptr)
                FreeLibrary(winusb->module);
            winusb.reset();
        }
    }

    // An empty ring of count + 1 nodes: one node always stays free, so that
    // "full" and "empty" differ.
    RxBuffer* first = new RxBuffer;
    first->next = first;
    RxBuffer* write = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        RxBuffer* node = new RxBuffer;
        node->next = write->next;
        write->next = node;
    }
    writeNode.store(write, std::memory_order_relaxed);
    readNode.store(first, std::memory_order_relaxed);
}

Channel::~Channel() { freeRing(*this); }

void freeRing(Channel& channel)
{
    RxBuffer* const start = channel.writeNode.load(std::memory_order_acquire);
    if (start != nullptr) {
        RxBuffer* node = start;
        do {
            RxBuffer* next = node->next;
            delete node;
            node = next;
        } while (node != nullptr && node != start);
    }
    channel.readNode = nullptr;
    channel.writeNode = nullptr;
    channel.pipes.reset();
    if (channel.winusb && channel.winusb->module != nullptr)
        FreeLibrary(channel.winusb->module);
    channel.winusb.reset();
}

void signalDataEvent(Channel& channel)
{
    channel.guard.lock();
    if (channel.dataEvent != INVALID_HANDLE_VALUE)
        SetEvent(channel.dataEvent);
    channel.guard.unlock();
}
