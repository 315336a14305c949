/*
 * Implements waiting on kernel objects. Every handle is first resolved to a Waitable, which fails
 * the whole wait if any handle is bad. The objects are then checked under the shared kernel mutex,
 * and the thread sleeps on the shared kernel condition until the wait is satisfied or the deadline
 * passes. Only the objects the result names are acquired, while the mutex is still held, so no
 * other waiter can take the same signal in between.
 */
#include "kernel_object.h"

#include <chrono>
#include <vector>

namespace winport {
namespace {

using Clock = std::chrono::steady_clock;

// Index of the object that satisfies the wait, or -1 while none does.
int satisfiedIndex(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll)
{
    if (!waitAll) {
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->isSignalled())
                return static_cast<int>(i);
        return -1;
    }
    for (const auto& object : objects)
        if (!object->isSignalled())
            return -1;
    // All are signalled, so the result is WAIT_OBJECT_0.
    return 0;
}

} // namespace
} // namespace winport

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    using namespace winport;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The shared pointers keep each object alive for the whole wait, even if its handle is closed
    // meanwhile.
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = lookupHandle<Waitable>(handles[i]);
        if (!object)
            return WAIT_FAILED;
        objects.push_back(std::move(object));
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(kernelMutex());
    for (;;) {
        const int index = satisfiedIndex(objects, waitAll != FALSE);
        if (index >= 0) {
            // Only what the wait reports takes the signal: with any-of, one object.
            if (waitAll) {
                for (const auto& object : objects)
                    object->acquire();
            } else {
                objects[static_cast<size_t>(index)]->acquire();
            }
            return WAIT_OBJECT_0 + static_cast<DWORD>(index);
        }
        // After a timeout the state is checked once more, so a signal that arrived with the
        // timeout is still taken on the next pass.
        if (milliseconds == INFINITE) {
            kernelCondition().wait(lock);
        } else if (kernelCondition().wait_until(lock, deadline) == std::cv_status::timeout &&
                   satisfiedIndex(objects, waitAll != FALSE) < 0) {
            return WAIT_TIMEOUT;
        }
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
