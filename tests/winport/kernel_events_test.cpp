/*
 * Exercises winport's Windows kernel emulation: events, single and multiple waits, handle
 * validity, per-thread last error, debug output and an armed creation fault. Event wraps one
 * CreateEventW handle so each test releases it on scope exit, and elapsedMs measures timed waits
 * against the steady clock. Many waits use a zero timeout to poll an event's state without
 * blocking. The threaded cases let another thread signal after a short sleep, and their waits are
 * bounded so a lost wake-up becomes a failure rather than a hang.
 */
#include "winport/debug_output.h"
#include "winport/test_hooks.h"
#include "winport/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from since to now, truncated by duration_cast; used to check that a timed
// wait neither returns early nor overshoots wildly.
long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// An event handle that closes itself.
class Event {
public:
    // manualReset decides whether a successful wait leaves the signal in place, and signalled sets
    // the initial state; a failed creation leaves a null handle.
    Event(bool manualReset, bool signalled)
        : handle_(CreateEventW(nullptr, manualReset, signalled, nullptr))
    {
    }
    ~Event() { CloseHandle(handle_); }
    // Copying is deleted so two owners can never close the same handle twice.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Auto-reset: a zero-timeout wait on a signalled event succeeds once and clears the signal, and
// repeated SetEvent calls do not pile up.
TEST(Events, AutoResetReleasesOneWaitThenResets)
{
    Event event(false, true);
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT) << "the wait took the signal";
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_TRUE(SetEvent(event.get())); // two signals before a wait count as one
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Manual reset: every wait succeeds while the event is set, and only ResetEvent clears it.
TEST(Events, ManualResetStaysSignalledUntilReset)
{
    Event event(true, false);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    SetEvent(event.get());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ResetEvent(event.get());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// The third event is set before the second, yet an any-of wait reports the lowest signalled index
// (1) and consumes only that signal; the next wait then reports index 2 and the last finds
// nothing.
TEST(Waits, AnyOfReportsLowestSignalledIndexAndTakesOnlyItsSignal)
{
    Event first(false, false), second(false, false), third(false, false);
    const HANDLE handles[] = {first.get(), second.get(), third.get()};
    SetEvent(third.get());
    SetEvent(second.get());
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2)
        << "the third event kept its signal";
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

// b is unsignalled, so the all-of wait times out; a must keep its signal for the single wait that
// follows, which then consumes it.
TEST(Waits, AllOfWaitsForEveryObject)
{
    Event a(false, true), b(false, false);
    const HANDLE handles[] = {a.get(), b.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0) << "a failed all-of wait takes nothing";
    SetEvent(a.get());
    SetEvent(b.get());
    // Both auto-reset events are consumed together, so an any-of wait right after finds neither
    // signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, TimeoutIsHonoured)
{
    Event event(false, false);
    const auto start = Clock::now();
    // The lower bound of 115 leaves slack for clock granularity; the 2000 upper bound only catches
    // a wait that ignores its timeout.
    EXPECT_EQ(WaitForSingleObject(event.get(), 120), WAIT_TIMEOUT);
    const long waited = elapsedMs(start);
    EXPECT_GE(waited, 115);
    EXPECT_LT(waited, 2000);
}

TEST(Waits, SignalFromAnotherThreadEndsWait)
{
    Event wake(false, false), io(false, false);
    const HANDLE handles[] = {wake.get(), io.get()};
    // The signaller sleeps first so the main thread is likely already blocked when io is set; the
    // 5000 ms bound keeps a missed wake-up from hanging the test.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(io.get());
    });
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
    // Joined before the events leave scope, because the lambda captures them by reference.
    signaller.join();
}

TEST(Waits, InfiniteWaitEndsOnSignal)
{
    Event event(false, false);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event.get());
    });
    EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
    signaller.join();
}

// Each argument list must return WAIT_FAILED with the listed last error; 65 handles is one more
// than the 64 objects a single wait accepts.
TEST(Waits, BadHandlesAndArgumentsFail)
{
    Event good(false, true);
    // Closed at once, leaving a handle value that no longer names an object.
    const HANDLE closed = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    struct Case {
        const char* name;
        std::vector<HANDLE> handles;
        DWORD error;
    };
    const Case cases[] = {
        {"invalid value", {INVALID_HANDLE_VALUE}, ERROR_INVALID_HANDLE},
        {"null", {nullptr}, ERROR_INVALID_HANDLE},
        {"closed handle", {closed}, ERROR_INVALID_HANDLE},
        {"one bad among good", {good.get(), closed}, ERROR_INVALID_HANDLE},
        {"no handles", {}, ERROR_INVALID_PARAMETER},
        {"too many", std::vector<HANDLE>(65, good.get()), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared so each case shows the failing call set the error itself.
        SetLastError(0);
        // An empty list passes nullptr rather than data() of an empty vector.
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()),
                                         c.handles.empty() ? nullptr : c.handles.data(), FALSE, 0),
                  WAIT_FAILED)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // good is auto-reset and started signalled, so it must still hold that signal even after the
    // case that listed it beside a closed handle.
    EXPECT_EQ(WaitForSingleObject(good.get(), 0), WAIT_OBJECT_0) << "a failed wait takes no signal";
}

TEST(Handles, CloseTwiceAndEventCallsOnBadHandlesFail)
{
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(ResetEvent(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    const HANDLE another = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A new event must not get the closed event's value, so a stale handle never silently refers
    // to a new object.
    EXPECT_NE(another, event) << "handle values are not reused";
    CloseHandle(another);
}

// A new thread starts with last error 0, and its own SetLastError does not change the creating
// thread's value.
TEST(Handles, LastErrorIsPerThread)
{
    SetLastError(1234);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(99);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Handles, ManyThreadsSignalAndWaitConcurrently)
{
    // Pairs of threads ping-pong over auto-reset events; a lost wake-up hangs
    // (and the bounded waits turn that into a failure).
    constexpr int kPairs = 4, kRounds = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // unique_ptr is needed because Event can be neither copied nor moved into the vector directly.
    std::vector<std::unique_ptr<Event>> events;
    for (int p = 0; p < kPairs * 2; ++p)
        events.push_back(std::make_unique<Event>(false, false));
    for (int p = 0; p < kPairs; ++p) {
        HANDLE ping = events[2 * p]->get(), pong = events[2 * p + 1]->get();
        // One thread sets ping and waits for pong while its partner waits for ping and sets pong,
        // so each round sets and consumes each auto-reset event once; the handles are captured by
        // value, failures by reference.
        threads.emplace_back([&, ping, pong] {
            for (int i = 0; i < kRounds; ++i) {
                SetEvent(ping);
                if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0)
                    ++failures;
            }
        });
        threads.emplace_back([&, ping, pong] {
            for (int i = 0; i < kRounds; ++i) {
                if (WaitForSingleObject(ping, 5000) != WAIT_OBJECT_0)
                    ++failures;
                SetEvent(pong);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(DebugOutput, GoesToTheSinkInOrder)
{
    std::string captured;
    // Each string reaches the sink as passed; the previous sink is restored afterwards so later
    // tests get the usual output.
    auto previous = winport::setDebugOutputSink([&](const char* text) { captured += text; });
    OutputDebugStringA("LANEBUS: one\n");
    // A null string adds nothing to the captured text.
    OutputDebugStringA(nullptr);
    OutputDebugStringA("two\n");
    winport::setDebugOutputSink(std::move(previous));
    EXPECT_EQ(captured, "LANEBUS: one\ntwo\n");
}

TEST(TestHooks, EventCreationFailsWhenArmed)
{
    // Arms one fault after one successful creation: the first call returns a handle, the second
    // returns null with ERROR_NOT_ENOUGH_MEMORY, and the third succeeds again.
    winport::testhooks::failCreateEvent(1, ERROR_NOT_ENOUGH_MEMORY);
    const HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    const HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    const HANDLE third = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr) << "a fault fires once";
    CloseHandle(first);
    CloseHandle(third);
    // Reset so no armed fault is left for later tests.
    winport::testhooks::reset();
}

} // namespace
