/*
 * Checks winport's thread emulation: thread handles as waitable objects with exit codes, priority
 * changes and their refusal, argument checks, an armed creation fault and Sleep timing. Thread
 * procedures take a ThreadState and record what they saw in its atomic fields, which the test
 * reads after waiting on the thread handle.
 */
#include "winport/test_hooks.h"
#include "winport/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// Written by the thread procedure and read by the test, hence the atomic fields.
struct ThreadState {
    HANDLE release = nullptr;
    std::atomic<bool> ran{false};
    std::atomic<BOOL> prioritySet{FALSE};
    std::atomic<DWORD> priorityError{0};
    std::atomic<int> priorityAfter{0};
};

DWORD WINAPI waitForRelease(LPVOID parameter)
{
    auto* state = static_cast<ThreadState*>(parameter);
    state->ran = true;
    // Blocks until the test sets release, bounded at 5000 ms, so the thread is still running while
    // its exit code is checked; 42 is a recognisable exit code.
    WaitForSingleObject(state->release, 5000);
    return 42;
}

DWORD WINAPI raisePriority(LPVOID parameter)
{
    auto* state = static_cast<ThreadState*>(parameter);
    state->prioritySet = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // Read straight after the call so the recorded error is the one SetThreadPriority left.
    state->priorityError = GetLastError();
    state->priorityAfter = GetThreadPriority(GetCurrentThread());
    return 0;
}

TEST(Threads, HandleIsSignalledWhenTheThreadEnds)
{
    ThreadState state;
    state.release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, waitForRelease, &state, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The thread is parked on release, so a 50 ms wait on its handle times out.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT) << "still running";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 259u) << "still active";
    SetEvent(state.release);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "a thread handle stays signalled";
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(state.ran);
    CloseHandle(thread);
    CloseHandle(state.release);
}

TEST(Threads, TimeCriticalPriorityIsGrantedToOwnThread)
{
    ThreadState state;
    const HANDLE thread = CreateThread(nullptr, 0, raisePriority, &state, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(state.prioritySet);
    EXPECT_EQ(state.priorityAfter, THREAD_PRIORITY_TIME_CRITICAL);
    CloseHandle(thread);
}

TEST(Threads, PriorityRefusalReportsTheError)
{
    // Fails the first SetThreadPriority with ERROR_ACCESS_DENIED; the thread's priority must stay
    // normal.
    winport::testhooks::failSetThreadPriority(0, ERROR_ACCESS_DENIED);
    ThreadState state;
    const HANDLE thread = CreateThread(nullptr, 0, raisePriority, &state, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(state.prioritySet);
    EXPECT_EQ(state.priorityError, ERROR_ACCESS_DENIED);
    EXPECT_EQ(state.priorityAfter, THREAD_PRIORITY_NORMAL);
    CloseHandle(thread);
    // Reset so the fault does not carry into later tests.
    winport::testhooks::reset();
}

TEST(Threads, BadArgumentsFail)
{
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(INVALID_HANDLE_VALUE, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A priority level outside the accepted values is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null start routine gives no thread.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(Threads, CreationFailsWhenArmed)
{
    winport::testhooks::failCreateThread(0, ERROR_NOT_ENOUGH_MEMORY);
    ThreadState state;
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, raisePriority, &state, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    winport::testhooks::reset();
}

TEST(Threads, SleepWaitsAboutAsLongAsAsked)
{
    const auto start = std::chrono::steady_clock::now();
    Sleep(60);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Allows 5 ms below the request and up to 2 s above it.
    EXPECT_GE(waited, std::chrono::milliseconds(55));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

} // namespace
