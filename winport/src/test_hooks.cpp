/*
 * Test-only state, built only with WINPORT_TEST_HOOKS, that lets tests make chosen services fail,
 * run a one-shot action at set moments inside a service, point /proc lookups at another folder,
 * and count sleeps. Tests arm a fault or store an action, and each service asks fires or the
 * matching run function at that point. reset clears everything except the sleep counters. Fault
 * and action state lives under faultMutex, while the flag and counters are atomics.
 */
#include "winport/test_hooks.h"

#ifdef WINPORT_TEST_HOOKS

#include "kernel_object.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace winport::testhooks {
namespace {

struct Fault {
    // Counts the calls still let through before the fault fires once; it then drops to -1 and the
    // service works normally again.
    int remaining = -1; // -1: not armed
    DWORD error = 0;
};

std::mutex faultMutex;
std::array<Fault, static_cast<size_t>(Service::Count)> faults;
// Lets fires return at once, without taking the lock, while no fault has been armed since the last
// reset.
std::atomic<bool> anyArmed{false};
// Actions run once, at a moment inside a service; under faultMutex.
std::function<void()> beforeListing;
std::function<void()> beforeTakingPresenceLock;
std::function<void()> beforeConnecting;
std::string procFolderInstead; // empty: /proc
std::atomic<std::uint64_t> zeroSleeps{0};
std::atomic<std::uint64_t> timedSleeps{0};

void arm(Service service, int skip, DWORD error)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    // A negative skip is treated as 0, so the next call fails.
    faults[static_cast<size_t>(service)] = {skip < 0 ? 0 : skip, error};
    anyArmed = true;
}

void setOnce(std::function<void()>& slot, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    slot = std::move(action);
}

void runOnce(std::function<void()>& slot)
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        // Taking the action out of the slot makes each stored action run at most once, even when
        // two threads reach this point together.
        action = std::exchange(slot, nullptr);
    }
    // Outside the lock: the action may itself call the service again (a join
    // inside a join).
    if (action)
        action();
}

} // namespace

void failCreateEvent(int skip, DWORD error) { arm(Service::CreateEvent, skip, error); }
void failCreateThread(int skip, DWORD error) { arm(Service::CreateThread, skip, error); }
void failSetThreadPriority(int skip, DWORD error) { arm(Service::SetThreadPriority, skip, error); }
void refuseRead(int skip, DWORD error) { arm(Service::ReadRefused, skip, error); }
void failOverlappedResult(int skip, DWORD error) { arm(Service::OverlappedResult, skip, error); }

void beforeBusFolderIsListed(std::function<void()> action) { setOnce(beforeListing, std::move(action)); }
void runBeforeBusFolderIsListed() { runOnce(beforeListing); }
void beforeTakingPresence(std::function<void()> action) { setOnce(beforeTakingPresenceLock, std::move(action)); }
void runBeforeTakingPresence() { runOnce(beforeTakingPresenceLock); }
void beforeConnectingToDevice(std::function<void()> action) { setOnce(beforeConnecting, std::move(action)); }
void runBeforeConnectingToDevice() { runOnce(beforeConnecting); }

void lookForProcIn(std::string folder)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    procFolderInstead = std::move(folder);
}

std::string procFolder()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    return procFolderInstead.empty() ? "/proc" : procFolderInstead;
}

void reset()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    faults = {};
    anyArmed = false;
    beforeListing = nullptr;
    beforeTakingPresenceLock = nullptr;
    beforeConnecting = nullptr;
    procFolderInstead.clear();
}

bool fires(Service service)
{
    if (!anyArmed)
        return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    Fault& fault = faults[static_cast<size_t>(service)];
    if (fault.remaining < 0)
        return false;
    // With skip 2, the first call moves 2 to 1 and the second moves 1 to 0, and both pass. The
    // third call finds 0 and leaves -1, so it fires and sets the armed error. Later calls see -1
    // and pass.
    if (fault.remaining-- > 0)
        return false;
    SetLastError(fault.error);
    return true;
}

std::size_t liveHandleCount() { return handleCount(); }

SleepCalls sleepCalls() { return {zeroSleeps.load(), timedSleeps.load()}; }

// Zero-millisecond sleeps, which only yield, are counted apart from timed ones.
void noteSleep(DWORD milliseconds) { ++(milliseconds == 0 ? zeroSleeps : timedSleeps); }

} // namespace winport::testhooks

#endif
