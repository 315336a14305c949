// Ending reads early: CancelIoEx, CloseHandle, and a device that leaves the
// bus. A cancelled read is finished when the call returns: the caller may
// free its buffer and OVERLAPPED right away.
#include "io_support.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace iotest;
using namespace std::chrono_literals;
namespace bus = winport::bus;

// Fixture for every test here; the read and write handles and the simulated device these tests use
// come from OpenPipes.
class CancelTest : public OpenPipes {
protected:
    // Checks that `o` ended with `error`, with its event signalled.
    static void expectEnded(Overlapped& o, DWORD error, const char* what)
    {
        // The event is checked without waiting, since a cancelled read must already be complete
        // when the cancelling call returns.
        EXPECT_TRUE(o.signalled()) << what << ": signalled by the time the call returned";
        // Internal carries the final error code and InternalHigh the transferred bytes, which an
        // ended read leaves at 0.
        EXPECT_EQ(o.ov.Internal, error) << what;
        EXPECT_EQ(o.ov.InternalHigh, 0u) << what;
    }
};

// Two reads are queued on one handle and only the first is named to CancelIoEx, so the message
// sent afterwards must fill b and leave a at its initial zeros.
TEST_F(CancelTest, CancellingOneReadLeavesTheOthersPending)
{
    Bytes a(8);
    Bytes b(8);
    Overlapped first;
    Overlapped second;
    startRead(first, a.data(), 8);
    startRead(second, b.data(), 8);

    EXPECT_TRUE(CancelIoEx(read.get(), &first.ov));
    expectEnded(first, ERROR_OPERATION_ABORTED, "cancelled read");
    DWORD count = 99;
    SetLastError(0);
    EXPECT_FALSE(awaitResult(read.get(), first, count));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(second.ov.Internal, STATUS_PENDING);

    const Bytes message = pattern(8);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    EXPECT_TRUE(awaitResult(read.get(), second, count));
    EXPECT_EQ(b, message) << "the message went to the read still pending";
    EXPECT_EQ(a, Bytes(8, 0));
}

TEST_F(CancelTest, CancellingWithoutAnOverlappedEndsEveryReadOfTheHandle)
{
    Overlapped o[3];
    Bytes buffers[3];
    for (int i = 0; i < 3; ++i) {
        buffers[i].assign(4, 0);
        startRead(o[i], buffers[i].data(), 4);
    }
    // A null OVERLAPPED cancels every pending read issued through this handle, here all three.
    EXPECT_TRUE(CancelIoEx(read.get(), nullptr));
    for (auto& each : o)
        expectEnded(each, ERROR_OPERATION_ABORTED, "read of the handle");
    SetLastError(0);
    // A second handle-wide cancel finds nothing and fails with ERROR_NOT_FOUND, which confirms the
    // first one ended all three reads rather than only some.
    EXPECT_FALSE(CancelIoEx(read.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing left to cancel";
}

TEST_F(CancelTest, CancelReachesOnlyReadsIssuedThroughThatHandle)
{
    Handle other = openReadPipe(device);
    ASSERT_TRUE(other.valid());
    Bytes buffer(4);
    Overlapped o;
    startRead(o, buffer.data(), 4);
    SetLastError(0);
    // other is a separate open of the same pipe, so it does not own the read issued through read,
    // even when given that read's OVERLAPPED.
    EXPECT_FALSE(CancelIoEx(other.get(), &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(write.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_EQ(o.ov.Internal, STATUS_PENDING);
    // Ends the read before o and buffer leave scope at the end of the test.
    EXPECT_TRUE(CancelIoEx(read.get(), &o.ov));
}

TEST_F(CancelTest, ACancelledReadNeverTouchesItsMemoryAgain)
{
    // Freed right after the cancel: a late write into either would be caught
    // by the address sanitizer, and the message must go to the next read.
    auto buffer = std::make_unique<Bytes>(32, 0);
    auto o = std::make_unique<Overlapped>();
    startRead(*o, buffer->data(), 32);
    ASSERT_TRUE(CancelIoEx(read.get(), &o->ov));
    buffer.reset();
    o.reset();

    const Bytes message = pattern(20);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    Bytes next(32);
    Overlapped later;
    // The 20-byte message fits the 32-byte buffer, so count should be 20 and only those first
    // bytes are compared.
    const DWORD count = readAtOnce(later, next.data(), 32);
    EXPECT_EQ(Bytes(next.begin(), next.begin() + count), message);
}

TEST_F(CancelTest, CancelRacingTheDeviceNeitherLosesNorDoublesAMessage)
{
    // Each round either the read gets the message or the cancel wins and the
    // message waits for the next read; both end exactly once.
    constexpr int kRounds = 200;
    int delivered = 0;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        Bytes buffer(4, 0);
        Overlapped o;
        startRead(o, buffer.data(), 4);
        const std::uint8_t value[1] = {static_cast<std::uint8_t>(round)};
        // Sending on another thread lets the device's delivery race the cancel below.
        auto sender = std::async(std::launch::async, [&] { return device.sendIn(value, 1); });
        if (round % 2 == 1)
            std::this_thread::yield();
        // TRUE means the cancel found the read still pending and ended it; FALSE means the message
        // had already completed it.
        const BOOL wasPending = CancelIoEx(read.get(), &o.ov);
        // Waiting for the sender here makes sure the byte has been sent before the result is
        // examined, which the cancelled branch relies on to find it waiting.
        ASSERT_TRUE(sender.get());
        DWORD count = 0;
        const BOOL ok = awaitResult(read.get(), o, count);
        if (wasPending) {
            ASSERT_FALSE(ok) << "a cancelled read must not also complete";
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
            ++cancelled;
            // Collect the message the cancelled read left behind: it is
            // already there, so the read completes at once.
            count = readAtOnce(o, buffer.data(), 4);
        } else {
            ASSERT_TRUE(ok) << "a read that was not cancelled completed";
            ++delivered;
        }
        // Both branches must yield exactly this round's single byte; a lost byte fails here, and a
        // doubled one would surface as the previous round's value in the next round.
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(buffer[0], value[0]) << "round " << round;
    }
    EXPECT_EQ(delivered + cancelled, kRounds);
}

TEST_F(CancelTest, ClosingTheHandleEndsItsReads)
{
    Bytes buffer(8);
    Overlapped o;
    startRead(o, buffer.data(), 8);
    read.reset();
    expectEnded(o, ERROR_OPERATION_ABORTED, "read of a closed handle");
    DWORD count = 0;
    SetLastError(0);
    // The result is queried through the write handle because the read handle no longer exists.
    EXPECT_FALSE(GetOverlappedResult(write.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(CancelTest, ABlockedSynchronousReadEndsOnCancelAndOnClose)
{
    for (const bool byClose : {false, true}) {
        // Flags 0 omit FILE_FLAG_OVERLAPPED, so ReadFile on this handle blocks until data, a
        // cancel or a close.
        Handle syncRead(CreateFileW(windowsPath(device.devicePath() + "/PIPE00").c_str(),
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(syncRead.valid());
        const HANDLE h = syncRead.get();
        std::atomic<bool> returned{false};
        // h is captured by value because syncRead may be reset while the reader still runs.
        auto reader = std::async(std::launch::async, [&returned, h] {
            Bytes buffer(8);
            DWORD count = 0;
            const DWORD error = ReadFile(h, buffer.data(), 8, &count, nullptr) ? 0 : GetLastError();
            returned = true;
            return error;
        });
        // 30 ms gives the reader time to enter ReadFile and block; returned still false shows it
        // did not finish early.
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(returned.load()) << "the read waits for the device";
        if (byClose) {
            syncRead.reset();
        } else {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // CancelIoEx fails while the reader has not yet entered ReadFile, so it is retried
            // every millisecond for up to 5 seconds until it finds the read.
            while (!CancelIoEx(h, nullptr) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms); // until the read has started
        }
        EXPECT_EQ(reader.get(), ERROR_OPERATION_ABORTED) << (byClose ? "close" : "cancel");
    }
}

TEST_F(CancelTest, ADeviceThatLeavesFailsPendingAndLaterTransfers)
{
    Bytes a(8);
    Bytes b(8);
    Overlapped first;
    Overlapped second;
    startRead(first, a.data(), 8);
    startRead(second, b.data(), 8);
    device.leave();

    for (Overlapped* o : {&first, &second}) {
        DWORD count = 99;
        SetLastError(0);
        EXPECT_FALSE(awaitResult(read.get(), *o, count));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(o->signalled());
    }
    Overlapped later;
    // A read issued after the device left fails at once with the same error instead of pending.
    readFailsAtOnce(later, a.data(), 8, ERROR_DEVICE_NOT_CONNECTED);

    const Bytes data = pattern(4);
    DWORD written = 5;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(write.get(), data.data(), 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(written, 0u);
}

TEST_F(CancelTest, MessagesSentBeforeTheDeviceLeftAreStillDelivered)
{
    const Bytes message = pattern(6);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    device.leave();
    Bytes buffer(8);
    Overlapped o;
    // The 6 bytes queued before the leave are still delivered into the 8-byte buffer; only the
    // next read sees the departure.
    EXPECT_EQ(readAtOnce(o, buffer.data(), 8), 6u);
    Overlapped after;
    readFailsAtOnce(after, buffer.data(), 8, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(CancelTest, TheRestOfALongTransferOutlivesTheDevice)
{
    const Bytes message = pattern(20);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    device.leave();
    Bytes buffer(16);
    Overlapped o[3];
    // The 20-byte message is split over the 16-byte buffer: 16 bytes now, the remaining 4 next,
    // and only the third read reports the departure.
    EXPECT_EQ(readAtOnce(o[0], buffer.data(), 16), 16u);
    EXPECT_EQ(readAtOnce(o[1], buffer.data(), 16), 4u);
    readFailsAtOnce(o[2], buffer.data(), 16, ERROR_DEVICE_NOT_CONNECTED);
}

// A thread's reads end with the thread, as on Windows.
struct ReadingThread {
    HANDLE file;
    // Kept in the shared state, not on the thread's stack, so the read can still write into it
    // after the thread has ended.
    std::uint8_t buffer[16];
    Overlapped* o;
    // ReadFile's return value; the tests set it to TRUE first, so FALSE proves the call ran and
    // did not finish at once.
    BOOL started;
    DWORD error;
};

// Issues an overlapped read and returns at once, so the thread ends while its read may still be
// pending.
DWORD WINAPI startReadAndReturn(LPVOID parameter)
{
    auto* state = static_cast<ReadingThread*>(parameter);
    SetLastError(0);
    state->started = ReadFile(state->file, state->buffer, sizeof state->buffer, nullptr, &state->o->ov);
    state->error = GetLastError();
    return 0;
}

TEST_F(CancelTest, AThreadsPendingReadsAreCancelledWhenItEnds)
{
    Overlapped mine;
    Bytes buffer(8);
    startRead(mine, buffer.data(), 8); // this thread's read is not the ending thread's

    Overlapped o;
    ReadingThread state{read.get(), {}, &o, TRUE, 0};
    Handle thread(CreateThread(nullptr, 0, startReadAndReturn, &state, 0, nullptr));
    ASSERT_TRUE(thread.valid());
    ASSERT_EQ(WaitForSingleObject(thread.get(), kWaitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(state.started);
    EXPECT_EQ(state.error, ERROR_IO_PENDING);
    // The thread's end, not any call from the test, ended this read.
    expectEnded(o, ERROR_OPERATION_ABORTED, "read of the ended thread");
    DWORD count = 99;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(read.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    // Only reads of the ending thread are cancelled; mine was issued on the test's own thread.
    EXPECT_FALSE(mine.signalled()) << "reads of other threads stay pending";
    EXPECT_EQ(mine.ov.Internal, STATUS_PENDING);
    const Bytes message = pattern(5);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    EXPECT_TRUE(awaitResult(read.get(), mine, count));
    EXPECT_EQ(count, 5u);
}

TEST_F(CancelTest, AReadThatCompletedBeforeItsThreadEndedKeepsItsResult)
{
    const Bytes message = pattern(5);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    Overlapped o;
    ReadingThread state{read.get(), {}, &o, TRUE, 0};
    struct Local {
        static DWORD WINAPI run(LPVOID parameter)
        {
            auto* s = static_cast<ReadingThread*>(parameter);
            startReadAndReturn(parameter);
            // Keeps the thread alive until the read's event is set, so the read has finished
            // before the thread ends.
            WaitForSingleObject(s->o->event.get(), kWaitMs);
            return 0;
        }
    };
    Handle thread(CreateThread(nullptr, 0, Local::run, &state, 0, nullptr));
    ASSERT_TRUE(thread.valid());
    ASSERT_EQ(WaitForSingleObject(thread.get(), kWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(o.signalled());
    // Status 0 and 5 bytes: the completed result survives the thread's end rather than turning
    // into ERROR_OPERATION_ABORTED.
    EXPECT_EQ(o.ov.Internal, 0u);
    EXPECT_EQ(o.ov.InternalHigh, 5u);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), state.buffer));
}

} // namespace
