#include "hook_point.h"
#include "io_engine.h"
#include "kernel_object.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace winport {
namespace {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A thread handle: signalled once the thread's routine has returned.
class ThreadObject final : public Waitable {
public:
    bool isSignalled() const override { return ended_; }

    void finish(DWORD exitCode)
    {
        {
            std::lock_guard<std::mutex> lock(kernelMutex());
            exitCode_ = exitCode;
            ended_ = true;
        }
        notifyWaiters();
    }
    bool exitCode(DWORD& code) const
    {
        std::lock_guard<std::mutex> lock(kernelMutex());
        code = ended_ ? exitCode_ : 259; // STILL_ACTIVE
        return true;
    }

    std::atomic<pid_t> tid{0};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

private:
    bool ended_ = false;
    DWORD exitCode_ = 0;
};

thread_local std::shared_ptr<ThreadObject> currentThreadObject;
thread_local int unmanagedThreadPriority = THREAD_PRIORITY_NORMAL;
std::atomic<DWORD> nextThreadId{1};

bool isValidPriority(int priority)
{
    return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
           (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

// Windows priorities as Linux nice values. No real-time policy: a busy
// time-critical thread must not be able to starve the machine.
int niceFor(int priority)
{
    switch (priority) {
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_IDLE: return 19;
    default: return 0;
    }
}

// Moves the thread as close to the wanted nice value as this process may.
// Windows grants any priority to a thread of one's own, so a host limit is
// not a refusal: the thread keeps the nearest niceness it is allowed.
void applyNice(pid_t tid, int wanted)
{
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted) == 0)
        return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0)
        return;
    const int lowestAllowed = 20 - static_cast<int>(limit.rlim_cur);
    if (wanted < lowestAllowed)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowestAllowed);
}

} // namespace
} // namespace winport

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId)
{
    using namespace winport;
    if (startAddress == nullptr || creationFlags != 0) {
        SetLastError(creationFlags != 0 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (WINPORT_FAULT(CreateThread))
        return nullptr;

    // Everything that can fail is done before the thread starts, as on
    // Windows: a thread that runs must never be left without its handle.
    std::shared_ptr<ThreadObject> object;
    HANDLE handle = nullptr;
    try {
        object = std::make_shared<ThreadObject>();
        handle = insertHandle(object);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        std::thread([object, startAddress, parameter] {
            object->tid = currentTid();
            currentThreadObject = object;
            const DWORD code = startAddress(parameter);
            // Windows cancels the reads a thread started when it ends; they
            // are complete before the thread's handle is signalled.
            busio::IoEngine::instance().cancelCurrentThreadReads();
            currentThreadObject.reset();
            object->finish(code);
        }).detach();
    } catch (const std::exception&) { // std::system_error, or std::bad_alloc for the thread's state
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = nextThreadId++;
    return handle;
}

HANDLE GetCurrentThread() { return winport::currentThreadPseudoHandle(); }

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    using namespace winport;
    std::shared_ptr<ThreadObject> object;
    if (thread == currentThreadPseudoHandle()) {
        object = currentThreadObject;
    } else if (!(object = lookupHandle<ThreadObject>(thread))) {
        return FALSE;
    }
    if (!isValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (WINPORT_FAULT(SetThreadPriority))
        return FALSE;

    const pid_t tid = object ? object->tid.load() : currentTid();
    if (tid != 0)
        applyNice(tid, niceFor(priority));
    if (object)
        object->priority = priority;
    else
        unmanagedThreadPriority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread)
{
    using namespace winport;
    constexpr int kErrorReturn = 0x7FFFFFFF; // THREAD_PRIORITY_ERROR_RETURN
    if (thread == currentThreadPseudoHandle())
        return currentThreadObject ? currentThreadObject->priority.load() : unmanagedThreadPriority;
    const auto object = lookupHandle<ThreadObject>(thread);
    return object ? object->priority.load() : kErrorReturn;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    const auto object = winport::lookupHandle<winport::ThreadObject>(thread);
    if (!object || exitCode == nullptr)
        return FALSE;
    return object->exitCode(*exitCode) ? TRUE : FALSE;
}

void Sleep(DWORD milliseconds)
{
#ifdef WINPORT_TEST_HOOKS
    winport::testhooks::noteSleep(milliseconds);
#endif
    if (milliseconds == 0)
        std::this_thread::yield(); // gives up the rest of the time slice, as Windows does
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
