// The cases that take seconds by nature: the close's 5000 ms wait for the
// reader, the reader's 3000 ms pass timeout, and many channels opened and
// closed in a row.
#include "lanebus_fixture.h"

#include <atomic>
#include <thread>

namespace lanebus_test {
namespace {

using Clock = std::chrono::steady_clock;

// The reader thread is blocked inside a data callback, so the test expects lanebusClose to wait
// out its full wait, give up with LANEBUS_ETHREAD and leave the channel open and working. Once the
// callback is released, a second close is expected to succeed quickly.
TEST_F(LanebusTest, CloseGivesUpOnAReaderStuckInACallbackAndLeavesTheChannelUsable)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    const std::int32_t handle = openRecorded(0);
    ASSERT_EQ(handle, 0);
    // Holding is switched on before the send, so the reader stops inside the callback for "stuck"
    // and cannot return to its loop.
    CallbackLog::holdDataCallbacks();
    ASSERT_TRUE(box.send("stuck"));
    // The test waits until the reader is really inside the callback. Otherwise the close could
    // find the reader idle and finish at once, and the timing checks would mean nothing.
    ASSERT_TRUE(CallbackLog::waitUntilHeldInside());

    DebugOutput debug;
    std::int32_t result = 0;
    const auto start = Clock::now();
    const std::string printed = printedBy([&] { result = lanebusClose(handle); });
    const auto waited = Clock::now() - start;
    EXPECT_EQ(result, LANEBUS_ETHREAD);
    // The bounds bracket the 5000 ms wait, with 100 ms of slack below it and 3000 ms above it for
    // a busy machine.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8000ms);
    // Only the handle line goes to standard output; the failure is expected on the debug channel
    // that DebugOutput captures.
    EXPECT_EQ(printed, "lanebusClose: handle=0\n");
    EXPECT_EQ(debug.text(), "LaneBus Error: Thread NOT terminated.\n");

    EXPECT_TRUE(isOpen(handle)) << "the channel stays in its slot";
    EXPECT_EQ(lanebusWrite(handle, "still", 5), LANEBUS_OK);
    ASSERT_TRUE(box.waitForWrites(1));
    EXPECT_EQ(box.writes()[0].data, bytesOf("still"));
    // A second open of device 0 is expected to get handle 1, which shows that slot 0 is still
    // taken after the failed close.
    EXPECT_EQ(lanebusOpen(0, 8), 1) << "the slot is not free";

    // The held callback now returns, so the reader can see the pending close and end.
    CallbackLog::release();
    const auto again = Clock::now();
    printedBy([&] { result = lanebusClose(handle); });
    EXPECT_EQ(result, LANEBUS_OK);
    // Well under the 5000 ms wait, which shows that the reader ended by itself instead of the
    // close timing out again.
    EXPECT_LT(Clock::now() - again, 1000ms);
    EXPECT_FALSE(isOpen(handle));
    // The successful close is expected to add nothing to the debug text.
    EXPECT_EQ(debug.text(), "LaneBus Error: Thread NOT terminated.\n");
}

// The ring holds 8 entries, so of the 10 messages sent, "0".."7" fill it and "8" and "9" wait at
// the box. Reading "0" frees one node, but delivery is expected to resume only when the 3000 ms
// pass ends.
TEST_F(LanebusTest, PartlyDrainedFullRingResumesOnlyAfterThePassTimeout)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    const std::int32_t handle = openRecorded(0, 8);
    ASSERT_EQ(handle, 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(box.send(std::to_string(i)));
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 8));
    const auto full = Clock::now();

    // A short pause lets the reader settle with a full ring before the read frees a node.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readFrom(handle).data, bytesOf("0"));
    // One free node is not enough for a wake-up: no read until the pass ends.
    EXPECT_FALSE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 9, 1500ms));
    // Together the two waits allow up to 4.5 s after the read for the ninth callback.
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 9, 3000ms));
    const auto resumed = Clock::now() - full;
    // The time is measured from when the ring filled, so 2500 to 4500 ms brackets the 3000 ms
    // pass.
    EXPECT_GE(resumed, 2500ms);
    EXPECT_LT(resumed, 4500ms);
    std::this_thread::sleep_for(100ms);
    // The single freed node takes "8", so the ring is full again and "9" stays at the box.
    EXPECT_EQ(CallbackLog::count(LANEBUS_DATA_CALLBACK), 9u) << "full again";
    // The ring is expected to give "1" through "8" in order; "9" is never read here.
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(readFrom(handle).data, bytesOf(std::to_string(i)));
}

// Many channels opened, used and closed while the box streams data at them:
// nothing may pile up (threads, descriptors; memory is left to the leak checker).
class ChannelChurn : public LanebusTest, public testing::WithParamInterface<InterfaceClass> {
protected:
    // Each PipeDriver run does 10000 cycles and each WinUsb run does 2000.
    static int cycles() { return GetParam() == InterfaceClass::PipeDriver ? 10000 : 2000; }
};

TEST_P(ChannelChurn, LeavesNothingBehind)
{
    Box& box = addBox(GetParam(), "b0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    // The streamer keeps data flowing at whichever channel is open while channels come and go. On
    // a failed send it yields instead of retrying at once.
    std::thread streamer([&] {
        while (!stop) {
            if (box.send("stream"))
                ++sent;
            else
                std::this_thread::yield();
        }
    });

    // Each cycle must get handle 0, which holds only if the previous close freed the slot. The
    // cycle writes the 4 bytes of i and succeeds only if both the write and the close do.
    auto cycle = [](int i) {
        const std::int32_t handle = lanebusOpen(0, 8);
        if (handle != 0)
            return false;
        lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, kDataUser);
        const bool wrote = lanebusWrite(handle, &i, static_cast<std::int32_t>(sizeof i)) == LANEBUS_OK;
        // The close runs even after a failed write, so one failure does not leave the slot taken
        // and make every later cycle fail.
        return lanebusClose(handle) == LANEBUS_OK && wrote;
    };
    std::size_t threads = 0;
    std::size_t fds = 0;
    int failed = 0;
    printedBy([&] {
        // One cycle first, so that lazily started services count as the baseline.
        ASSERT_TRUE(cycle(-1));
        std::this_thread::sleep_for(100ms); // its reader thread and the box's side of it wind down
        // The baseline is taken after the warm-up cycle and its 100 ms wind-down.
        threads = threadCount();
        fds = openFdCount();
        for (int i = 0; i < cycles(); ++i)
            failed += cycle(i) ? 0 : 1;
    });
    stop = true;
    streamer.join();

    EXPECT_EQ(failed, 0);
    // The box should see cycles() + 1 writes: one per cycle plus the warm-up. The 10 s limit lets
    // the box catch up.
    ASSERT_TRUE(box.waitForWrites(static_cast<std::size_t>(cycles()) + 1, 10s));
    EXPECT_EQ(box.writes().size(), static_cast<std::size_t>(cycles()) + 1);
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(CallbackLog::count(LANEBUS_DATA_CALLBACK), 0u) << "data flowed during the churn";
    EXPECT_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
    // Threads and descriptors may take a moment to go after the last close, so the counts are
    // polled for up to 5 s instead of read once.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 5s)) << threadCount() << " > " << threads;
    EXPECT_TRUE(eventually([&] { return openFdCount() <= fds; }, 5s)) << openFdCount() << " > " << fds;
}

INSTANTIATE_TEST_SUITE_P(Lanebus, ChannelChurn, testing::Values(InterfaceClass::PipeDriver, InterfaceClass::WinUsb),
                         [](const testing::TestParamInfo<InterfaceClass>& info) {
                             return std::string(info.param == InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver");
                         });

} // namespace
} // namespace lanebus_test
