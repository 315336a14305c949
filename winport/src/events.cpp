/*
 * Implements Windows events as Waitable objects in the handle table. CreateEventW makes only
 * unnamed ones, and SetEvent and ResetEvent change their state under the kernel mutex. Setting an
 * event also wakes the waiters so they check isSignalled again.
 */
#include "hook_point.h"
#include "kernel_object.h"

#include <new>

namespace winport {
namespace {

class Event final : public Waitable {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    bool isSignalled() const override { return signalled_; }
    // Called when a wait is satisfied by this event. An auto-reset event clears itself, so the
    // next wait blocks until it is set again, while a manual-reset event stays signalled.
    void acquire() override
    {
        if (!manualReset_)
            signalled_ = false;
    }
    void set(bool signalled) { signalled_ = signalled; }

private:
    const bool manualReset_;
    bool signalled_;
};

BOOL setState(HANDLE handle, bool signalled)
{
    // Fails for any handle that is not an Event, without setting an error here.
    const auto event = lookupHandle<Event>(handle);
    if (!event)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(kernelMutex());
        event->set(signalled);
    }
    // Only setting can let a waiter through, so a reset needs no notification, and the notify
    // happens after the lock is released.
    if (signalled)
        notifyWaiters();
    return TRUE;
}

} // namespace
} // namespace winport

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr) {
        // Named events are shared between processes on Windows; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // An armed test fault makes creation fail at this point.
    if (WINPORT_FAULT(CreateEvent))
        return nullptr;
    try {
        return winport::insertHandle(
            std::make_shared<winport::Event>(manualReset != FALSE, initialState != FALSE));
    } catch (const std::bad_alloc&) {
        // A Windows service fails with an error code; it never throws into its caller.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL SetEvent(HANDLE event) { return winport::setState(event, true); }

BOOL ResetEvent(HANDLE event) { return winport::setState(event, false); }
