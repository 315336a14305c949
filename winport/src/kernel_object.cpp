/*
 * Keeps the process-wide table from handle values to shared kernel objects, along with the one
 * mutex and condition variable that every wait shares. insertHandle takes values from a counter
 * that only grows. findHandle gives back a shared reference, so the object stays alive while a
 * caller uses it even if another thread closes the handle. CloseHandle takes the entry out under
 * the table lock and calls handleClosed only after letting that lock go.
 */
#include "kernel_object.h"

#include <unordered_map>

namespace winport {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x100;
};

HandleTable& table()
{
    static HandleTable* instance = new HandleTable; // lives to the process end, past static destructors
    return *instance;
}

} // namespace

std::mutex& kernelMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::condition_variable& kernelCondition()
{
    static std::condition_variable* condition = new std::condition_variable;
    return *condition;
}

void notifyWaiters() { kernelCondition().notify_all(); }

HANDLE insertHandle(std::shared_ptr<KernelObject> object)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uintptr_t value = t.next;
    // Handles step by 4 from 0x100, so the first three are 0x100, 0x104 and 0x108.
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> findHandle(HANDLE handle)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::size_t handleCount()
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.objects.size();
}

} // namespace winport

BOOL CloseHandle(HANDLE handle)
{
    using namespace winport;
    // The pseudo handle has no table entry; closing it succeeds and changes nothing.
    if (handle == currentThreadPseudoHandle())
        return TRUE;
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.objects.end()) {
            // The object is moved out so handleClosed runs after the lock is released. The table
            // mutex is not recursive, so a handleClosed that looks up or inserts a handle would
            // deadlock if it ran under the lock.
            object = std::move(it->second);
            t.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->handleClosed();
    return TRUE;
}
