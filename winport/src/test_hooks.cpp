#include "winport/test_hooks.h"

#ifdef WINPORT_TEST_HOOKS

#include "kernel_object.h"

#include <array>
#include <atomic>
#include <utility>
#include <mutex>
#include <utility>

namespace winport::testhooks {
namespace {

struct Fault {
    int remaining = -1; // -1: not armed
    DWORD error = 0;
};

std::mutex faultMutex;
std::array<Fault, static_cast<size_t>(Service::Count)> faults;
std::atomic<bool> anyArmed{false};
std::function<void()> beforeListing; // under faultMutex
std::atomic<std::uint64_t> zeroSleeps{0};
std::atomic<std::uint64_t> timedSleeps{0};
std::function<void()> takingPresenceAction; // guarded by faultMutex

void arm(Service service, int skip, DWORD error)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    faults[static_cast<size_t>(service)] = {skip < 0 ? 0 : skip, error};
    anyArmed = true;
}

} // namespace

void failCreateEvent(int skip, DWORD error) { arm(Service::CreateEvent, skip, error); }
void failCreateThread(int skip, DWORD error) { arm(Service::CreateThread, skip, error); }
void failSetThreadPriority(int skip, DWORD error) { arm(Service::SetThreadPriority, skip, error); }
void refuseRead(int skip, DWORD error) { arm(Service::ReadRefused, skip, error); }
void failOverlappedResult(int skip, DWORD error) { arm(Service::OverlappedResult, skip, error); }

void beforeBusFolderIsListed(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    beforeListing = std::move(action);
}

void runBeforeBusFolderIsListed()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        action = std::exchange(beforeListing, nullptr);
    }
    if (action)
        action();
}

void reset()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    faults = {};
    beforeListing = nullptr;
    anyArmed = false;
    takingPresenceAction = nullptr;
}

void beforeTakingPresence(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    takingPresenceAction = std::move(action);
}

void runBeforeTakingPresence()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        action.swap(takingPresenceAction);
    }
    // Outside the lock: the action may itself take a presence.
    if (action)
        action();
}

bool fires(Service service)
{
    if (!anyArmed)
        return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    Fault& fault = faults[static_cast<size_t>(service)];
    if (fault.remaining < 0)
        return false;
    if (fault.remaining-- > 0)
        return false;
    SetLastError(fault.error);
    return true;
}

std::size_t liveHandleCount() { return handleCount(); }

SleepCalls sleepCalls() { return {zeroSleeps.load(), timedSleeps.load()}; }

void noteSleep(DWORD milliseconds) { ++(milliseconds == 0 ? zeroSleeps : timedSleeps); }

} // namespace winport::testhooks

#endif
