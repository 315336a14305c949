// Transfers on pipe files: synchronous writes answered by the device, and
// overlapped reads completed by it, as seen through the OVERLAPPED, its event
// and GetOverlappedResult.
#include "io_support.h"

#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace iotest;
using namespace std::chrono_literals;
namespace bus = winport::bus;

// Resetting the hooks keeps a fault armed in one test from reaching the next. Without
// WINPORT_TEST_HOOKS the teardown does nothing.
class PipeTest : public OpenPipes {
protected:
    void TearDown() override
    {
#ifdef WINPORT_TEST_HOOKS
        winport::testhooks::reset();
#endif
    }
};

// Each row pairs a device reply with what WriteFile must report. A claim of 1000 bytes is held to
// the 100 sent. A failure with code 0 becomes ERROR_GEN_FAILURE. Whatever the reply, the device
// gets exactly one 100-byte write.
TEST_F(PipeTest, WriteReportsWhatTheDeviceAnswered)
{
    const Bytes data = pattern(100);
    struct Case {
        const char* what;
        simbus::OutReply reply;
        BOOL ok;
        DWORD written;
        DWORD error;
    };
    const Case cases[] = {
        {"all taken", simbus::OutReply::accept(100), TRUE, 100, 0},
        {"short write", simbus::OutReply::accept(37), TRUE, 37, 0},
        {"nothing taken", simbus::OutReply::accept(0), TRUE, 0, 0},
        {"device claims more than it got", simbus::OutReply::accept(1000), TRUE, 100, 0},
        {"device fails it", simbus::OutReply::fail(ERROR_SEM_TIMEOUT), FALSE, 0, ERROR_SEM_TIMEOUT},
        {"device fails it with no code", simbus::OutReply::fail(0), FALSE, 0, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        OutRecorder recorder;
        device.setOutHandler(recorder.answering(c.reply));
        // The 12345 shows that WriteFile overwrites the count even on failure, where 0 is
        // expected.
        DWORD written = 12345;
        SetLastError(0);
        EXPECT_EQ(WriteFile(write.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr), c.ok) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        EXPECT_EQ(recorder.writes(), std::vector<Bytes>{data}) << c.what;
    }
}

// Exactly kMaxTransfer bytes go through. One byte more is refused with ERROR_INVALID_PARAMETER
// before reaching the device, so the recorder holds only the first write, which is largest without
// its last byte.
TEST_F(PipeTest, WriteSizeIsBoundedByTheLargestTransfer)
{
    OutRecorder recorder;
    device.setOutHandler(recorder.answering(simbus::OutReply::accept(bus::kMaxTransfer)));
    const Bytes largest = pattern(bus::kMaxTransfer + 1);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(write.get(), largest.data(), static_cast<DWORD>(bus::kMaxTransfer), &written, nullptr));
    EXPECT_EQ(written, bus::kMaxTransfer);

    written = 7;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(write.get(), largest.data(), static_cast<DWORD>(largest.size()), &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(recorder.writes().size(), 1u) << "the oversize write never reached the device";
    EXPECT_EQ(recorder.writes()[0], Bytes(largest.begin(), largest.end() - 1));
}

// PIPE00 only reads and PIPE01 only writes; either wrong direction gives ERROR_NOT_SUPPORTED. The
// overlapped read handle refuses a read without an OVERLAPPED.
TEST_F(PipeTest, EachPipeDoesOnlyItsOwnDirection)
{
    std::uint8_t buffer[8] = {};
    Overlapped o;
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(write.get(), buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(read.get(), buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(write.get(), buffer, sizeof buffer, &count, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << "overlapped writes are not offered";
    SetLastError(0);
    EXPECT_FALSE(ReadFile(read.get(), buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "an overlapped handle needs an OVERLAPPED";
}

TEST_F(PipeTest, OverlappedReadCompletesIntoTheCallersBuffer)
{
    Bytes buffer(64, 0xEE);
    Overlapped o;
    // The event is set by hand first, so the test shows that starting the read clears it.
    SetEvent(o.event.get()); // starting the read clears it
    startRead(o, buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_EQ(o.ov.Internal, STATUS_PENDING);
    EXPECT_EQ(o.ov.InternalHigh, 0u);
    EXPECT_FALSE(o.signalled());

    DWORD count = 99;
    SetLastError(0);
    // With bWait FALSE a pending read gives ERROR_IO_INCOMPLETE rather than blocking.
    EXPECT_FALSE(GetOverlappedResult(read.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    const Bytes message = pattern(40);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    ASSERT_TRUE(o.signalled(kWaitMs));
    EXPECT_EQ(o.ov.Internal, 0u);
    EXPECT_EQ(o.ov.InternalHigh, 40u);
    EXPECT_TRUE(GetOverlappedResult(read.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(count, 40u);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
    // The 0xEE fill shows that only the 40 message bytes of the 64-byte buffer change.
    EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }))
        << "nothing past the message is written";
}

TEST_F(PipeTest, MessageSizesAgainstTheBuffer)
{
    struct Case {
        std::size_t message;
        DWORD buffer;
        DWORD expected;
    };
    // Rows are message size, buffer size and expected count. {17, 16, 16} leaves 1 byte for the
    // next read; {kMaxTransfer, 100, 100} leaves kMaxTransfer - 100. {5, 0, 0} is a zero-length
    // read with a null buffer: it completes with 0 and leaves all 5 bytes.
    const Case cases[] = {{0, 16, 0}, {16, 16, 16}, {17, 16, 16}, {bus::kMaxTransfer, 100, 100}, {5, 0, 0}};
    for (const Case& c : cases) {
        // One byte more than the read size serves as a guard at index c.buffer, which must stay
        // 0xEE.
        Bytes buffer(c.buffer + 1, 0xEE);
        Overlapped o;
        startRead(o, c.buffer ? buffer.data() : nullptr, c.buffer);
        const Bytes message = pattern(c.message);
        ASSERT_TRUE(device.sendIn(message.data(), message.size()));
        DWORD count = 99;
        EXPECT_TRUE(awaitResult(read.get(), o, count)) << c.message << " into " << c.buffer;
        EXPECT_EQ(count, c.expected) << c.message << " into " << c.buffer;
        EXPECT_TRUE(std::equal(message.begin(), message.begin() + c.expected, buffer.begin()));
        EXPECT_EQ(buffer[c.buffer], 0xEE) << "nothing past the buffer is written";
        if (c.expected == c.message)
            continue;
        // The rest of a long message is the next read's.
        Bytes rest(bus::kMaxTransfer, 0xEE);
        Overlapped next;
        // The rest is already queued, so this read completes at once; for {17, 16} it returns 1
        // byte, message[16].
        count = readAtOnce(next, rest.data(), static_cast<DWORD>(rest.size()));
        ASSERT_EQ(count, c.message - c.expected) << c.message << " into " << c.buffer;
        EXPECT_TRUE(std::equal(message.begin() + c.expected, message.end(), rest.begin()));
    }
    // Nothing is left over for the read after.
    Bytes buffer(8);
    Overlapped o;
    startRead(o, buffer.data(), 8);
    // A new 3-byte transfer arrives whole. Had a leftover remained, this read would have returned
    // that instead.
    const Bytes next = pattern(3, 200);
    ASSERT_TRUE(device.sendIn(next.data(), next.size()));
    DWORD count = 0;
    EXPECT_TRUE(awaitResult(read.get(), o, count));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), next);
}

// A pipe read of N bytes takes N bytes of the device's data; what a transfer
// has beyond that goes to the next reads, before any newer transfer.
TEST_F(PipeTest, ATransferLongerThanAReadArrivesInTheFollowingReads)
{
    // Both transfers are queued before any read. Reads of 1024 get bytes 0 to 1023 of first, then
    // its last 476 bytes, not mixed with second, and then second's 10 bytes.
    const Bytes first = pattern(1500, 7);
    const Bytes second = pattern(10, 90);
    ASSERT_TRUE(device.sendIn(first.data(), first.size()));
    ASSERT_TRUE(device.sendIn(second.data(), second.size()));

    const auto readOnce = [&](DWORD size) {
        Bytes buffer(size + 1, 0xEE);
        Overlapped o;
        const DWORD count = readAtOnce(o, buffer.data(), size); // both transfers are already here
        EXPECT_EQ(buffer[size], 0xEE) << "nothing past the buffer is written";
        buffer.resize(count);
        return buffer;
    };
    EXPECT_EQ(readOnce(1024), Bytes(first.begin(), first.begin() + 1024));
    EXPECT_EQ(readOnce(1024), Bytes(first.begin() + 1024, first.end()));
    EXPECT_EQ(readOnce(1024), second);
}

// Three 600-byte reads pending before a 1500-byte transfer get 600, 600 and 300 bytes in order of
// issue. The tail of c keeps its 0xEE fill.
TEST_F(PipeTest, TheRestOfALongTransferFillsSeveralReadsAndReadsStartedBeforeItArrives)
{
    // Three reads wait before the transfer comes; they share it in order.
    Bytes a(600, 0xEE);
    Bytes b(600, 0xEE);
    Bytes c(600, 0xEE);
    Overlapped oa;
    Overlapped ob;
    Overlapped oc;
    startRead(oa, a.data(), 600);
    startRead(ob, b.data(), 600);
    startRead(oc, c.data(), 600);
    const Bytes message = pattern(1500, 3);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    DWORD count = 0;
    EXPECT_TRUE(awaitResult(read.get(), oa, count));
    EXPECT_EQ(count, 600u);
    EXPECT_TRUE(awaitResult(read.get(), ob, count));
    EXPECT_EQ(count, 600u);
    EXPECT_TRUE(awaitResult(read.get(), oc, count));
    EXPECT_EQ(count, 300u);
    // Each read holds its own slice of the transfer, in order.
    EXPECT_EQ(a, Bytes(message.begin(), message.begin() + 600));
    EXPECT_EQ(b, Bytes(message.begin() + 600, message.begin() + 1200));
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 300), Bytes(message.begin() + 1200, message.end()));
    EXPECT_TRUE(std::all_of(c.begin() + 300, c.end(), [](std::uint8_t x) { return x == 0xEE; }));
}

// The failure is queued behind a 40-byte transfer. A 32-byte read takes 32 and the next takes the
// remaining 8; only the third read sees ERROR_SEM_TIMEOUT, and it fails at once instead of
// pending.
TEST_F(PipeTest, AFailureAfterALongTransferComesOnlyOnceItsRestIsRead)
{
    const Bytes message = pattern(40);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    ASSERT_TRUE(device.failRead(ERROR_SEM_TIMEOUT));
    Bytes buffer(32, 0xEE);
    Overlapped o[3];
    EXPECT_EQ(readAtOnce(o[0], buffer.data(), 32), 32u);
    EXPECT_EQ(readAtOnce(o[1], buffer.data(), 32), 8u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(message.begin() + 32, message.end()));
    readFailsAtOnce(o[2], buffer.data(), 32, ERROR_SEM_TIMEOUT);
}

// The device's failure completes the pending read. The event is set, Internal holds the error
// code, the count is 0 and the buffer is untouched.
TEST_F(PipeTest, AFailedReadReportsTheDevicesErrorAndLeavesTheBufferAlone)
{
    Bytes buffer(16, 0xEE);
    Overlapped o;
    startRead(o, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_TRUE(device.failRead(ERROR_SEM_TIMEOUT));
    ASSERT_TRUE(o.signalled(kWaitMs));
    EXPECT_EQ(o.ov.Internal, ERROR_SEM_TIMEOUT);
    DWORD count = 99;
    SetLastError(0);
    EXPECT_FALSE(awaitResult(read.get(), o, count));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));

    // The failure was for that read only.
    startRead(o, buffer.data(), static_cast<DWORD>(buffer.size()));
    const Bytes message = pattern(4);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    EXPECT_TRUE(awaitResult(read.get(), o, count));
    EXPECT_EQ(count, 4u);
}

// Five reads wait before five messages of sizes 1 to 5 with different seeds. Read i must hold
// message i, so completion follows the order of issue.
TEST_F(PipeTest, ReadsCompleteInTheOrderTheyWereIssued)
{
    constexpr int kReads = 5;
    Overlapped o[kReads];
    Bytes buffers[kReads];
    for (int i = 0; i < kReads; ++i) {
        buffers[i].assign(8, 0);
        startRead(o[i], buffers[i].data(), 8);
    }
    for (int i = 0; i < kReads; ++i) {
        const Bytes message = pattern(static_cast<std::size_t>(i) + 1, static_cast<std::uint8_t>(i * 40));
        ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    }
    for (int i = 0; i < kReads; ++i) {
        DWORD count = 0;
        ASSERT_TRUE(awaitResult(read.get(), o[i], count));
        EXPECT_EQ(Bytes(buffers[i].begin(), buffers[i].begin() + count),
                  pattern(static_cast<std::size_t>(i) + 1, static_cast<std::uint8_t>(i * 40)));
    }
}

TEST_F(PipeTest, WaitingForTheResultBlocksUntilTheDeviceSends)
{
    // Once on the OVERLAPPED's event, once on the read itself (no event).
    for (const bool withEvent : {true, false}) {
        Bytes buffer(8);
        Overlapped o;
        if (!withEvent)
            o.ov.hEvent = nullptr;
        startRead(o, buffer.data(), 8);
        auto sender = std::async(std::launch::async, [this] {
            std::this_thread::sleep_for(30ms);
            const Bytes message = pattern(6);
            return device.sendIn(message.data(), message.size());
        });
        DWORD count = 0;
        EXPECT_TRUE(GetOverlappedResult(read.get(), &o.ov, &count, TRUE)) << withEvent;
        EXPECT_EQ(count, 6u) << withEvent;
        EXPECT_TRUE(sender.get());
    }
}

// This OVERLAPPED was never given to a read, although it says STATUS_PENDING. A blocking wait on
// it must return ERROR_IO_INCOMPLETE instead of waiting forever.
TEST_F(PipeTest, WaitingOnAnOverlappedNoReadOwnsDoesNotHang)
{
    OVERLAPPED ov{};
    ov.Internal = STATUS_PENDING;
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(read.get(), &ov, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
}

TEST_F(PipeTest, AnOverlappedInUseCannotStartASecondRead)
{
    Bytes first(8);
    Bytes second(8, 0xEE);
    Overlapped o;
    startRead(o, first.data(), 8);
    SetLastError(0);
    // A second ReadFile with an OVERLAPPED that is still in use is refused. The first read then
    // gets the message, and the second buffer keeps its 0xEE fill.
    EXPECT_FALSE(ReadFile(read.get(), second.data(), 8, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const Bytes message = pattern(8);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    DWORD count = 0;
    EXPECT_TRUE(awaitResult(read.get(), o, count));
    EXPECT_EQ(first, message);
    EXPECT_EQ(second, Bytes(8, 0xEE));
}

TEST_F(PipeTest, ResultsAreAskedThroughAnyFileHandle)
{
    // The WinUSB transport asks through the device file while the read ran on
    // an endpoint: the result belongs to the OVERLAPPED, not to the handle.
    Bytes buffer(8);
    Overlapped o;
    startRead(o, buffer.data(), 8);
    const Bytes message = pattern(5);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    DWORD count = 0;
    // Asked through the write handle, which never ran the read.
    EXPECT_TRUE(awaitResult(write.get(), o, count));
    EXPECT_EQ(count, 5u);
}

TEST_F(PipeTest, ASynchronousHandleReadsWithoutAnOverlapped)
{
    // A second open of PIPE00 without FILE_FLAG_OVERLAPPED, which makes its reads synchronous.
    Handle syncRead(CreateFileW(windowsPath(device.devicePath() + "/PIPE00").c_str(),
                                GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(syncRead.valid());
    // Waiting for the connection makes sure sendIn goes to this handle and not to the fixture's
    // read handle. The sender waits 20 ms so ReadFile is already blocked.
    ASSERT_TRUE(device.waitForConnection(bus::kReadPipeName, 1s));
    // IN transfers go to the newest connection: this one.
    auto sender = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(20ms);
        const Bytes message = pattern(9);
        return device.sendIn(message.data(), message.size());
    });
    Bytes buffer(16);
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(syncRead.get(), buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 9), pattern(9));
    EXPECT_TRUE(sender.get());

    ASSERT_TRUE(device.failRead(ERROR_SEM_TIMEOUT));
    SetLastError(0);
    // A synchronous read reports the device's failure directly through GetLastError.
    EXPECT_FALSE(ReadFile(syncRead.get(), buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

#ifdef WINPORT_TEST_HOOKS
TEST_F(PipeTest, ARefusedReadStartsNothingAndSignalsNothing)
{
    Bytes buffer(8, 0xEE);
    Overlapped o;
    // Internal and InternalHigh are preset so the test can show that a refused read leaves the
    // OVERLAPPED unchanged.
    o.ov.Internal = 0x5A5A;
    o.ov.InternalHigh = 0x7777;
    winport::testhooks::refuseRead(1, ERROR_NOT_ENOUGH_MEMORY); // the second read is refused

    Overlapped first;
    Bytes firstBuffer(8);
    startRead(first, firstBuffer.data(), 8);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(read.get(), buffer.data(), 8, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(o.ov.Internal, 0x5A5Au);
    EXPECT_EQ(o.ov.InternalHigh, 0x7777u);
    EXPECT_FALSE(o.signalled());

    // Only the first read gets the message; the refused one never runs.
    const Bytes message = pattern(8);
    ASSERT_TRUE(device.sendIn(message.data(), message.size()));
    DWORD count = 0;
    EXPECT_TRUE(awaitResult(read.get(), first, count));
    EXPECT_EQ(firstBuffer, message);
    // The pause gives a wrongly started read time to land. The buffer still holds 0xEE, the event
    // is unsignalled, and CancelIoEx finds nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
    EXPECT_FALSE(o.signalled());
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(read.get(), &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // The fault fired once; reads work again.
    startRead(o, buffer.data(), 8);
    // CancelIoEx returning TRUE shows this new read on the same OVERLAPPED was really pending.
    EXPECT_TRUE(CancelIoEx(read.get(), &o.ov));
}
#endif

} // namespace
