// The receive side: the ring of buffers the reader thread fills, how a caller
// takes them (read, wait, notification event, callbacks), and how reception
// ends on a failed read or a close.
#include "lanebus_fixture.h"

#include "winport/test_hooks.h"
#include "winport/windows.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lanebus_test {
namespace {

namespace hooks = winport::testhooks;
using Clock = std::chrono::steady_clock;

// Any class other than WinUsb prints as "PipeDriver"; the names go into generated test names,
// where they must stay letters only.
const char* className(InterfaceClass cls) { return cls == InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver"; }

// Fixture for the receive tests: openBox must run first, because deliver and the tests reach the
// box through box_, which openBox sets.
class Receive : public LanebusTest {
protected:
    // One box, listed as channel 0, opened with recording callbacks.
    std::int32_t openBox(InterfaceClass cls = InterfaceClass::PipeDriver, std::uint32_t bufferCount = 8)
    {
        // box_ points at the box the fixture added, so later sends in the test go to this one
        // device.
        box_ = &addBox(cls, "b0");
        // Enumeration must see exactly this one box, which is what makes it channel 0 for the open
        // below.
        EXPECT_EQ(lanebusEnumerate(), 1);
        // Starting at -1 makes the check below fail if the open never ran inside printedBy.
        std::int32_t handle = -1;
        printedBy([&] { handle = openRecorded(0, bufferCount); });
        EXPECT_EQ(handle, 0);
        return handle;
    }
    // Sends and waits until the reader has taken it (in `buffers` buffers:
    // a transfer longer than a read arrives in several).
    void deliver(const std::string& text, std::size_t buffers = 1)
    {
        // The count is taken before the send, so waiting for before + buffers waits only for this
        // transfer's buffers, whatever data callbacks came earlier.
        const std::size_t before = CallbackLog::count(LANEBUS_DATA_CALLBACK);
        ASSERT_TRUE(box_->send(text));
        // On a timeout the text is streamed into the failure message to name the transfer that
        // never arrived.
        ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, before + buffers)) << text;
    }
    // A zero timeout polls without blocking; on the auto-reset events most tests make, a
    // successful poll also resets the event, so each check uses up one signal.
    static bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    // Null until openBox runs.
    Box* box_ = nullptr;
};

// --- the ring ------------------------------------------------------------------

struct RingCase {
    // Count asked for at open.
    std::uint32_t bufferCount;
    // Buffers the ring is expected to hold after the count is clamped: 0 and 7 give 8, 257 and
    // 0xFFFFFFFF give 256, counts from 8 to 256 stand.
    std::size_t capacity;
};

// Only the requested count is printed, which is enough to tell the cases apart.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.bufferCount; }

class RingCapacity : public Receive, public testing::WithParamInterface<RingCase> {};

TEST_P(RingCapacity, HoldsTheClampedCountAndAFullRingEmptiedWakesTheReaderAtOnce)
{
    const RingCase& c = GetParam();
    const std::int32_t handle = openBox(InterfaceClass::PipeDriver, c.bufferCount);
    // Transfers beyond capacity; they have to wait in the device until the ring has room again.
    constexpr std::size_t kExtra = 3;
    // Numbered texts let the reads below check that order survives the full ring.
    for (std::size_t i = 0; i < c.capacity + kExtra; ++i)
        ASSERT_TRUE(box_->send(std::to_string(i)));

    // One data callback per buffer taken, so capacity callbacks mean the ring is full.
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, c.capacity));
    // Time for the reader to take one more transfer if it wrongly did; the count must stay at
    // capacity.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(CallbackLog::count(LANEBUS_DATA_CALLBACK), c.capacity) << "no read while the ring is full";

    // The ring hands buffers out oldest first: "0", "1", … up to capacity - 1.
    for (std::size_t i = 0; i < c.capacity; ++i)
        ASSERT_EQ(readFrom(handle).data, bytesOf(std::to_string(i)));
    // The reader's pass timeout is 3000 ms from when the ring filled; only a
    // wake-up brings the rest this soon.
    const auto drained = Clock::now();
    // The second waitForCount gets at most 1000 ms, a third of the reader's pass timeout.
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, c.capacity + kExtra, 1000ms));
    // Measured from the end of draining, so it shows the reads woke the reader rather than its
    // timeout.
    EXPECT_LT(Clock::now() - drained, 1000ms);
    for (std::size_t i = c.capacity; i < c.capacity + kExtra; ++i)
        EXPECT_EQ(readFrom(handle).data, bytesOf(std::to_string(i)));
    // All capacity + kExtra transfers are taken, so the ring is empty again.
    EXPECT_EQ(readFrom(handle).result, LANEBUS_EEMPTY);
}

INSTANTIATE_TEST_SUITE_P(Lanebus, RingCapacity,
                         testing::Values(RingCase{0, 8}, RingCase{7, 8}, RingCase{8, 8}, RingCase{9, 9},
                                         RingCase{256, 256}, RingCase{257, 256}, RingCase{0xFFFFFFFFu, 256}),
                         [](const testing::TestParamInfo<RingCase>& info) {
                             // The cast turns 0xFFFFFFFF into -1, giving "CountMinus1", since a
                             // '-' cannot appear in a test name.
                             const auto count = static_cast<std::int32_t>(info.param.bufferCount);
                             return count < 0 ? "CountMinus" + std::to_string(-count)
                                              : "Count" + std::to_string(count);
                         });

TEST_F(Receive, DataEventIsSignalledOnlyWhenTheRingWasEmpty)
{
    const std::int32_t handle = openBox();
    // Auto-reset, so each signalled() check below clears what it finds.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);

    // "a" lands in an empty ring, so the event is set.
    deliver("a");
    EXPECT_TRUE(signalled(event));
    // "b" lands behind "a", and the check above already cleared the signal from "a".
    deliver("b");
    EXPECT_FALSE(signalled(event)) << "the ring held a buffer already";
    EXPECT_EQ(readFrom(handle).data, bytesOf("a"));
    // The read left "b", so "c" also lands in a ring that is not empty.
    deliver("c");
    EXPECT_FALSE(signalled(event)) << "still not empty";
    EXPECT_EQ(readFrom(handle).data, bytesOf("b"));
    EXPECT_EQ(readFrom(handle).data, bytesOf("c"));
    // Both reads emptied the ring, so "d" signals again.
    deliver("d");
    EXPECT_TRUE(signalled(event));

    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    // CloseHandle succeeds only on a handle still open, which shows the close did not close it.
    EXPECT_TRUE(CloseHandle(event)) << "the caller's event stays the caller's";
}

// --- reading ---------------------------------------------------------------------

struct ReadCase {
    // Label used as the test name.
    const char* name;
    // Bytes in the transfer the box sends.
    std::size_t sent;
    // Size passed to lanebusRead.
    std::uint32_t bufferSize;
    // Count the read must report.
    std::int32_t received;
    std::size_t carried = 0; // bytes of the transfer that arrive in a second buffer
};

// Only the label is printed, matching the test name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCopy : public Receive, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCopy, CopiesWhatFitsAndDropsTheRestOfTheBuffer)
{
    const ReadCase& c = GetParam();
    const std::int32_t handle = openBox();
    // Letters A to Z over and over make each position checkable, e.g. byte 27 is 'B'.
    std::string payload(c.sent, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('A' + i % 26);
    // A transfer with carried bytes comes as two buffers, so two data callbacks are waited for.
    deliver(payload, c.carried > 0 ? 2 : 1);
    // "next" follows so the test can see whether a cut-off remainder is handed out later.
    deliver("next");

    // 0xEE marks bytes the read did not write; 2048 exceeds every bufferSize, so buffer[n] stays
    // inside the vector.
    Bytes buffer(2048, 0xEE);
    std::int32_t received = -1;
    EXPECT_EQ(lanebusRead(handle, buffer.data(), c.bufferSize, &received), LANEBUS_OK);
    EXPECT_EQ(received, c.received);
    const auto n = static_cast<std::size_t>(c.received);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
              Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n)));
    // E.g. Cut copies 4 bytes and buffer[4] must still be 0xEE.
    EXPECT_EQ(buffer[n], 0xEE) << "nothing past what was copied";

    if (c.carried > 0) {
        // The device's data beyond the read's size is the next buffer.
        const Received rest = readFrom(handle);
        EXPECT_EQ(rest.result, LANEBUS_OK);
        EXPECT_EQ(rest.data, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(c.sent - c.carried),
                                   payload.end()));
    }
    // For Cut the 6 bytes past the first 4 are gone, and SizeZeroConsumes shows a size-0 read
    // still takes its buffer.
    EXPECT_EQ(readFrom(handle).data, bytesOf("next")) << "the rest of the first buffer is gone";
    // A value no read would produce, to see whether EEMPTY writes to received.
    received = 12345;
    EXPECT_EQ(lanebusRead(handle, buffer.data(), 16, &received), LANEBUS_EEMPTY);
    EXPECT_EQ(received, 12345) << "an empty ring leaves `received` alone";
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, ReadCopy,
    testing::Values(ReadCase{"Whole", 10, 64, 10}, ReadCase{"ExactFit", 10, 10, 10},
                    ReadCase{"Cut", 10, 4, 4}, ReadCase{"SizeZeroConsumes", 10, 0, 0},
                    ReadCase{"ZeroLengthTransfer", 0, 64, 0}, ReadCase{"FullReadSize", 1024, 2048, 1024},
                    ReadCase{"TransferLongerThanARead", 1500, 2048, 1024, 476}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(Receive, ReadWaitMakesItsEventOnFirstUseSoEarlierBuffersTimeOut)
{
    const std::int32_t handle = openBox();
    // "early" arrives before any wait, so no own event exists yet to record it.
    deliver("early");
    // The wait times out although a buffer is already in the ring: readWait goes by its event, not
    // the ring.
    Received r = readWaitFrom(handle, 20);
    EXPECT_EQ(r.result, LANEBUS_ETIMEOUT);
    EXPECT_EQ(r.count, -1) << "`received` untouched";
    EXPECT_EQ(readFrom(handle).data, bytesOf("early")) << "the buffer was there all along";

    // From now on the own event tells of a buffer arriving in an empty ring.
    deliver("a");
    // "a" lands in the empty ring and sets the own event; "b" lands behind it and sets nothing.
    deliver("b");
    r = readWaitFrom(handle, 1000);
    EXPECT_EQ(r.result, LANEBUS_OK);
    EXPECT_EQ(r.data, bytesOf("a"));
    // The first wait used up the only signal, so "b" sits in the ring unannounced.
    EXPECT_EQ(readWaitFrom(handle, 20).result, LANEBUS_ETIMEOUT) << "a buffer left by an earlier read";
    EXPECT_EQ(readFrom(handle).data, bytesOf("b"));
}

TEST_F(Receive, ReadWaitWaitsUpToItsTimeout)
{
    const std::int32_t handle = openBox();
    // The first wait has no buffer coming, so it should last the full timeout.
    auto start = Clock::now();
    EXPECT_EQ(readWaitFrom(handle, 100).result, LANEBUS_ETIMEOUT);
    // 95 rather than 100 leaves a few ms of slack for timer granularity.
    EXPECT_GE(Clock::now() - start, 95ms);

    // The send comes 50 ms into the wait below.
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        box_->send("late");
    });
    start = Clock::now();
    // The wait allows 5000 ms with a size of 2, so it should return soon after the send with 2
    // bytes.
    const Received r = readWaitFrom(handle, 5000, 2);
    sender.join();
    // Far below 5000 ms, so the arrival woke the wait rather than its timeout.
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_EQ(r.result, LANEBUS_OK);
    EXPECT_EQ(r.data, bytesOf("la")) << "the read's copy rules apply";
}

TEST_F(Receive, ReadWaitPassesOnTheReadResult)
{
    const std::int32_t handle = openBox();
    // A zero timeout still makes the own event, which is all this call is for.
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    deliver("taken");
    // A plain read takes the buffer but leaves the own event set.
    EXPECT_EQ(readFrom(handle).data, bytesOf("taken")) << "the event stays signalled";
    std::int32_t received = 777;
    char buffer[16];
    // The pending signal ends the wait at once, and the read then finds the ring empty; received
    // keeps 777.
    EXPECT_EQ(lanebusReadWait(handle, 1000, buffer, sizeof buffer, &received), LANEBUS_EEMPTY);
    EXPECT_EQ(received, 777);
}

struct NoOwnEventCase {
    // Label used as the test name.
    const char* name;
    const char* waiting; // a buffer in the ring when the call comes, or none
    // Result expected from the wait while event creation fails.
    std::int32_t result;
};

void PrintTo(const NoOwnEventCase& c, std::ostream* os) { *os << c.name; }

class ReadWaitWithoutItsOwnEvent : public Receive, public testing::WithParamInterface<NoOwnEventCase> {};

TEST_P(ReadWaitWithoutItsOwnEvent, ReadsAtOnceAndLeavesTheCallersEventAlone)
{
    const NoOwnEventCase& c = GetParam();
    const std::int32_t handle = openBox();
    // Auto-reset, so each signalled() check clears it.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    // A buffer through first: the reader thread has made its own I/O event,
    // so the fault below meets the call under test.
    deliver("warm-up");
    ASSERT_EQ(readFrom(handle).result, LANEBUS_OK);
    // Clears the signal of the warm-up buffer before the case sets its own.
    ASSERT_TRUE(signalled(event));
    if (c.waiting != nullptr) {
        deliver(c.waiting);
        ASSERT_TRUE(signalled(event)); // it landed in an empty ring
        ASSERT_TRUE(SetEvent(event));  // and the signal is pending when the call comes
    }

    // Armed right before the call, so the event creation inside readWait is the one that fails;
    // the call then reads at once instead of waiting 5000 ms.
    hooks::failCreateEvent(0);
    const Received r = readWaitFrom(handle, 5000);
    // The empty ring gives EEMPTY, the waiting buffer gives OK with its data.
    EXPECT_EQ(r.result, c.result) << "a failed wait counts as a signal";
    if (c.waiting != nullptr) {
        EXPECT_EQ(r.data, bytesOf(c.waiting));
    }
    // Without its own event the call leaves the caller's event as it was: still set when a buffer
    // was waiting, clear when none was.
    EXPECT_EQ(signalled(event), c.waiting != nullptr) << "the caller's signal is the caller's";

    // The fault came once: the next call makes the library's own event.
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    // The own event made by the line above has taken the caller's place, so the caller sees no
    // signal.
    deliver("own");
    EXPECT_FALSE(signalled(event));
    EXPECT_EQ(readWaitFrom(handle, 5000).data, bytesOf("own"));
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    EXPECT_TRUE(CloseHandle(event)) << "never closed by the library";
}

INSTANTIATE_TEST_SUITE_P(Lanebus, ReadWaitWithoutItsOwnEvent,
                         testing::Values(NoOwnEventCase{"EmptyRing", nullptr, LANEBUS_EEMPTY},
                                         NoOwnEventCase{"BufferWaiting", "x", LANEBUS_OK}),
                         [](const testing::TestParamInfo<NoOwnEventCase>& info) {
                             return std::string(info.param.name);
                         });

// --- the caller's notification event ---------------------------------------------

TEST_F(Receive, CallerEventsAreSignalledAndNeverClosed)
{
    const std::int32_t handle = openBox();
    // Two auto-reset events: the second replaces the first as the notification event.
    const HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lanebusSetNotificationEvent(handle, first), LANEBUS_OK);
    deliver("1");
    EXPECT_TRUE(signalled(first));
    // The read empties the ring so "2" can signal later.
    EXPECT_EQ(readFrom(handle).result, LANEBUS_OK);

    ASSERT_EQ(lanebusSetNotificationEvent(handle, second), LANEBUS_OK);
    // SetEvent succeeds only on an open handle, so the first event survived being replaced.
    EXPECT_TRUE(SetEvent(first)) << "replaced, not closed";
    // This check also clears the first event, so the one after "2" shows whether the library still
    // signals it.
    EXPECT_TRUE(signalled(first));
    deliver("2");
    // Only the current event is signalled for "2".
    EXPECT_TRUE(signalled(second));
    EXPECT_FALSE(signalled(first));

    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second)) << "close leaves the caller's event alone";
}

TEST_F(Receive, ReadWaitPutsItsOwnEventInPlaceOfTheCallers)
{
    const std::int32_t handle = openBox();
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    // A zero timeout is enough to make the own event, which takes the caller's place.
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    deliver("own");
    EXPECT_FALSE(signalled(event)) << "replaced by the library's own event";
    EXPECT_EQ(readWaitFrom(handle, 1000).data, bytesOf("own"));
    // SetEvent succeeds only on a handle still open.
    EXPECT_TRUE(SetEvent(event)) << "replaced, not closed";
    EXPECT_TRUE(signalled(event));

    // And back: the own event goes, the caller's is signalled again.
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    // The ring is empty after the read above, so "caller" signals the event just set again.
    deliver("caller");
    EXPECT_TRUE(signalled(event));
    EXPECT_EQ(readFrom(handle).data, bytesOf("caller"));

    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    EXPECT_TRUE(CloseHandle(event));
}

class HandlesOfAChannel : public Receive, public testing::WithParamInterface<InterfaceClass> {};

TEST_P(HandlesOfAChannel, AreAllClosedWithIt)
{
    // Made before the count is taken so it is not counted among the channel's handles.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Handles alive before the open; after the close the count must come back to this.
    const std::size_t before = hooks::liveHandleCount();
    const std::int32_t handle = openBox(GetParam());
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT); // the library's own event
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK); // closes it
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT); // a second own event
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    // The reader thread closes its I/O event just after it has told the close that it ended.
    EXPECT_TRUE(eventually([&] { return hooks::liveHandleCount() == before; }))
        << hooks::liveHandleCount() - before << " handle(s) left open";
    // Still valid after the close, so it was never among the handles the library closed.
    EXPECT_TRUE(CloseHandle(event)) << "the caller's event is the caller's to close";
}

INSTANTIATE_TEST_SUITE_P(Lanebus, HandlesOfAChannel,
                         testing::Values(InterfaceClass::PipeDriver, InterfaceClass::WinUsb),
                         [](const testing::TestParamInfo<InterfaceClass>& info) {
                             return std::string(className(info.param));
                         });

// --- callbacks -------------------------------------------------------------------

void otherCallback(std::int32_t kind, std::uint32_t user) { CallbackLog::record(kind + 100, user); }

TEST_F(Receive, CallbacksCarryTheirKindAndUserValue)
{
    const std::int32_t handle = openBox();
    // "x" comes through the open's recording callback with kDataUser.
    deliver("x");
    // Same handler and kind with a new user value, which must replace the first.
    ASSERT_EQ(lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, 0xFEEDF00D), LANEBUS_OK);
    deliver("y");
    // Exactly two calls in order: the second carries the new user value.
    EXPECT_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser},
                                                                    {LANEBUS_DATA_CALLBACK, 0xFEEDF00D}}));
}

TEST_F(Receive, NullHandlerSwitchesTheCallbackOff)
{
    const std::int32_t handle = openBox();
    // A null handler switches the data callback off without any error.
    ASSERT_EQ(lanebusSetCallback(handle, nullptr, LANEBUS_DATA_CALLBACK, 0), LANEBUS_OK);
    ASSERT_TRUE(box_->send("quiet"));
    // Polling until a read succeeds shows the reader did take the transfer, with no callback to
    // wait for.
    ASSERT_TRUE(eventually([&] { return readFrom(handle).result == LANEBUS_OK; }));
    EXPECT_TRUE(CallbackLog::calls().empty());
}

// What a callback finds when it is called: is the data event already signalled?
std::atomic<HANDLE> watchedEvent{nullptr};
// -1 until the callback runs, then 1 if the event was set at the call and 0 if not.
std::atomic<int> eventSignalledAtCall{-1};

void noteEventThenRecord(std::int32_t kind, std::uint32_t user)
{
    // A manual-reset event, so that looking leaves it as it is.
    eventSignalledAtCall = WaitForSingleObject(watchedEvent.load(), 0) == WAIT_OBJECT_0 ? 1 : 0;
    // Recording comes last, so once waitForCount sees the call, eventSignalledAtCall has been
    // written.
    CallbackLog::record(kind, user);
}

struct OrderCase {
    // Label used as the test name.
    const char* name;
    // Callback kind registered and waited for.
    std::int32_t kind;
    // Sets off that kind of callback.
    void (*cause)(Box& box); // into an empty ring
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CallbackOrder : public Receive, public testing::WithParamInterface<OrderCase> {};

TEST_P(CallbackOrder, ComesAfterTheDataEvent)
{
    const OrderCase& c = GetParam();
    const std::int32_t handle = openBox();
    // Manual-reset, so the look inside the callback leaves the state for other checks.
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The globals are shared by every case of this suite, so each run resets them.
    watchedEvent = event;
    eventSignalledAtCall = -1;
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    ASSERT_EQ(lanebusSetCallback(handle, &noteEventThenRecord, c.kind, 0x77), LANEBUS_OK);

    c.cause(*box_);
    ASSERT_TRUE(CallbackLog::waitForCount(c.kind, 1));
    // 1 means the data event was set before the callback ran.
    EXPECT_EQ(eventSignalledAtCall.load(), 1) << "a caller woken by the callback finds the event set";
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, CallbackOrder,
    testing::Values(OrderCase{"Data", LANEBUS_DATA_CALLBACK, [](Box& box) { ASSERT_TRUE(box.send("a")); }},
                    OrderCase{"Error", LANEBUS_ERROR_CALLBACK,
                              [](Box& box) { ASSERT_TRUE(box.device().failRead(31)); }}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

class OtherCallbackKind : public Receive, public testing::WithParamInterface<std::int32_t> {};

TEST_P(OtherCallbackKind, ChangesNothing)
{
    const std::int32_t handle = openBox();
    // A kind other than data and error is accepted with OK, for a handler and for null alike.
    EXPECT_EQ(lanebusSetCallback(handle, otherCallback, GetParam(), 0x99), LANEBUS_OK);
    EXPECT_EQ(lanebusSetCallback(handle, nullptr, GetParam(), 0x98), LANEBUS_OK);
    deliver("data");
    // The failed read brings the error callback, so both recording callbacks are seen after the
    // calls above.
    box_->device().failRead(31);
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_ERROR_CALLBACK, 1));
    // Only the open's two callbacks ran, with their own user values: otherCallback never ran.
    EXPECT_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser},
                                                                    {LANEBUS_ERROR_CALLBACK, kErrorUser}}));
}

INSTANTIATE_TEST_SUITE_P(Lanebus, OtherCallbackKind, testing::Values(0, 3, -1, 0x102));

// --- a failed read ---------------------------------------------------------------

struct FailCause {
    // Label, first half of the test name.
    const char* name;
    // Hook armed before the open.
    void (*arm)();            // before the open
    // Failure set off once "a" and "b" are in the ring.
    void (*cause)(Box& box);  // after two buffers arrived
    // Whether the box still takes sends after the failure.
    bool boxStays;
};

struct FailCase {
    FailCause cause;
    InterfaceClass cls;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.cause.name << "/" << className(c.cls); }

class FailedRead : public Receive, public testing::WithParamInterface<FailCase> {};

TEST_P(FailedRead, EndsReceptionKeepsTheBuffersAndAnswersNotOperational)
{
    const FailCase& c = GetParam();
    // Armed before the open so it applies to the reads the new channel issues.
    c.cause.arm();
    const std::int32_t handle = openBox(c.cls);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    deliver("a");
    ASSERT_TRUE(signalled(event));
    // The check above used up the signal of "a", so the signal after the failure is the failure's
    // own.
    deliver("b"); // into a ring that is not empty: no signal

    c.cause.cause(*box_);
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_ERROR_CALLBACK, 1));
    // The failure sets the event, so a caller blocked in a wait returns.
    EXPECT_TRUE(signalled(event)) << "a waiting caller is woken";
    // "a" and "b" are still held, yet a read answers EDOWN.
    EXPECT_EQ(readFrom(handle).result, LANEBUS_EDOWN) << "buffers are kept but not handed out";
    EXPECT_EQ(readWaitFrom(handle, 10).result, LANEBUS_EDOWN);
    EXPECT_EQ(lanebusWrite(handle, "w", 1), LANEBUS_EDOWN);

    // Where the box stays, a further send checks that the reader issues no read after the failure.
    if (c.cause.boxStays) {
        ASSERT_TRUE(box_->send("after"));
        // Time for a wrongly issued read to bring a data callback.
        std::this_thread::sleep_for(100ms);
    }
    // Two data callbacks for "a" and "b", then one error: nothing after it.
    EXPECT_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser},
                                                                    {LANEBUS_DATA_CALLBACK, kDataUser},
                                                                    {LANEBUS_ERROR_CALLBACK, kErrorUser}}))
        << "one error report, and no read after it";
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    EXPECT_TRUE(CloseHandle(event));
}

const FailCause kFailCauses[] = {
    {"DeviceFailsTheRead", [] {}, [](Box& box) { ASSERT_TRUE(box.device().failRead(31)); }, true},
    // Codes that mean "not done yet" while a read runs are still a failure
    // once it has ended (the first is the status of a running OVERLAPPED).
    {"DeviceFailsWithThePendingStatus", [] {},
     [](Box& box) { ASSERT_TRUE(box.device().failRead(static_cast<DWORD>(STATUS_PENDING))); }, true},
    {"DeviceFailsWithIoIncomplete", [] {},
     [](Box& box) { ASSERT_TRUE(box.device().failRead(ERROR_IO_INCOMPLETE)); }, true},
    {"ResultOfAnEndedReadSaysIncomplete", [] {},
     [](Box& box) {
         // The query on an ended read reports incomplete; "c" makes a read end so the query runs.
         hooks::failOverlappedResult(0, ERROR_IO_INCOMPLETE);
         ASSERT_TRUE(box.send("c"));
     },
     true},
    {"DeviceLeaves", [] {}, [](Box& box) { box.device().leave(); }, false},
    // The third read is refused when issued: after "a" and "b".
    {"ReadRefusedAtOnce", [] { hooks::refuseRead(2); }, [](Box&) {}, true},
};

// Each of the 6 causes on both interface classes: 12 cases.
std::vector<FailCase> failCases()
{
    std::vector<FailCase> cases;
    for (const FailCause& cause : kFailCauses)
        for (const InterfaceClass cls : {InterfaceClass::PipeDriver, InterfaceClass::WinUsb})
            cases.push_back({cause, cls});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lanebus, FailedRead, testing::ValuesIn(failCases()),
                         [](const testing::TestParamInfo<FailCase>& info) {
                             // E.g. "DeviceLeavesWinUsb".
                             return std::string(info.param.cause.name) + className(info.param.cls);
                         });

TEST_F(Receive, AFailedReadWakesAWaitingReadWait)
{
    const std::int32_t handle = openBox();
    // Makes the own event so the long wait below is woken by the event.
    EXPECT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    // The failure comes 50 ms into the wait below.
    std::thread failer([&] {
        std::this_thread::sleep_for(50ms);
        box_->device().failRead(31);
    });
    const auto start = Clock::now();
    // The failure ends the wait with EDOWN rather than a timeout.
    EXPECT_EQ(readWaitFrom(handle, 5000).result, LANEBUS_EDOWN);
    // Well under 5000 ms, so the failure's signal woke the wait.
    EXPECT_LT(Clock::now() - start, 2000ms);
    failer.join();
}

// --- closing while receiving -------------------------------------------------------

class CloseWhileReceiving : public Receive, public testing::WithParamInterface<InterfaceClass> {};

TEST_P(CloseWhileReceiving, CancelsTheOutstandingReadPromptly)
{
    // Room for all that arrives, so that a read is outstanding whenever the box pauses.
    const std::int32_t handle = openBox(GetParam(), 256);
    // One transfer through first, so the reader is running before the stream starts.
    deliver("one");
    std::atomic<bool> stop{false};
    // A send every 1 ms keeps transfers arriving while the close runs.
    std::thread streamer([&] {
        while (!stop) {
            box_->send("more");
            std::this_thread::sleep_for(1ms);
        }
    });
    // Lets the stream run for a while before the close.
    std::this_thread::sleep_for(20ms);

    std::int32_t result = -1;
    const auto start = Clock::now();
    printedBy([&] { result = lanebusClose(handle); });
    EXPECT_EQ(result, LANEBUS_OK);
    // The outstanding read is cancelled rather than waited out.
    EXPECT_LT(Clock::now() - start, 1000ms);
    // Snapshot at the close; the stream keeps sending for another 50 ms.
    const std::size_t callsAtClose = CallbackLog::calls().size();
    std::this_thread::sleep_for(50ms);
    stop = true;
    streamer.join();
    EXPECT_EQ(CallbackLog::calls().size(), callsAtClose) << "nothing delivered after the close";
    EXPECT_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u) << "a cancelled read is no failure";
    // Each connection the box held for this interface class must be dropped by the close.
    for (const char* socket : GetParam() == InterfaceClass::WinUsb
                                  ? std::vector<const char*>{"device", "ep81", "ep02"}
                                  : std::vector<const char*>{"PIPE00", "PIPE01"})
        EXPECT_TRUE(box_->waitForNoConnection(socket)) << socket;
}

TEST_P(CloseWhileReceiving, IdleChannelClosesPromptly)
{
    const std::int32_t handle = openBox(GetParam());
    // Nothing is sent, so the close meets a read that has no data.
    std::this_thread::sleep_for(20ms); // the first read is outstanding
    std::int32_t result = -1;
    const auto start = Clock::now();
    printedBy([&] { result = lanebusClose(handle); });
    EXPECT_EQ(result, LANEBUS_OK);
    EXPECT_LT(Clock::now() - start, 1000ms);
    // Neither data nor error: a cancelled idle read reports nothing.
    EXPECT_TRUE(CallbackLog::calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Lanebus, CloseWhileReceiving,
                         testing::Values(InterfaceClass::PipeDriver, InterfaceClass::WinUsb),
                         [](const testing::TestParamInfo<InterfaceClass>& info) {
                             // Suffix "PipeDriver" or "WinUsb" names the case.
                             return std::string(className(info.param));
                         });

} // namespace
} // namespace lanebus_test
