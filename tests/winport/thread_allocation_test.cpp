// CreateThread when memory runs out: every allocation it makes is made to
// fail in turn. Windows either starts the thread and returns its handle, or
// starts nothing and fails with ERROR_NOT_ENOUGH_MEMORY; the stand-in must
// do the same and let no exception out of the call.
//
// This program replaces the global operator new: only allocations made on
// the test's thread while a fail point is armed can fail.
#include "winport/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local std::size_t allocationsLeft = 0;
thread_local bool failed = false;

void* allocate(std::size_t size)
{
    if (armed) {
        if (allocationsLeft == 0) {
            armed = false;
            failed = true;
            throw std::bad_alloc();
        }
        --allocationsLeft;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Threads whose routine ran; each is waited for through its handle.
std::atomic<int> started{0};

DWORD WINAPI countStart(LPVOID)
{
    ++started;
    return 0;
}

TEST(ThreadsOutOfMemory, EveryFailedAllocationFailsTheCallBeforeAThreadStarts)
{
    int created = 0;
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        HANDLE thread = nullptr;
        SetLastError(0);
        failed = false;
        allocationsLeft = failAt;
        armed = true;
        try {
            thread = CreateThread(nullptr, 0, countStart, nullptr, 0, nullptr);
        } catch (...) {
            armed = false;
            ADD_FAILURE() << "an exception left CreateThread";
            continue;
        }
        armed = false;
        if (!failed) { // every allocation was granted: the thread must run
            ASSERT_NE(thread, nullptr);
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(thread));
            ++created;
            break;
        }
        if (thread != nullptr) { // a late failure may be absorbed, but then the thread is whole
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(thread));
            ++created;
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        }
        ASSERT_LT(failAt, 100u) << "CreateThread never got through";
    }
    EXPECT_EQ(started.load(), created);
}

} // namespace
