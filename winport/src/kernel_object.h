// Handles and the objects behind them. A handle names one object until it is
// closed; handle values are never reused, so a stale handle fails cleanly.
#pragma once

#include "winport/windows.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace winport {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called once when the object's handle is closed (files cancel their I/O here).
    virtual void handleClosed() {}
};

// Waitable objects keep their state under the one kernel lock, so that a wait
// on several objects sees them all at one moment.
class Waitable : public KernelObject {
public:
    // Both run with kernelMutex() held.
    virtual bool isSignalled() const = 0;
    // A satisfied wait takes the signal (auto-reset events reset here).
    virtual void acquire() {}
};

std::mutex& kernelMutex();
// Wakes every wait so it looks at its objects again; call with kernelMutex() held
// or just after changing a Waitable's state under it.
void notifyWaiters();
std::condition_variable& kernelCondition();

HANDLE insertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> findHandle(HANDLE handle);
// Handles open now (for the test hooks).
std::size_t handleCount();

// The object behind `handle` if it is a T; else null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> lookupHandle(HANDLE handle)
{
    auto object = std::dynamic_pointer_cast<T>(findHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// The pseudo handle that GetCurrentThread gives.
inline HANDLE currentThreadPseudoHandle()
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}

} // namespace winport
