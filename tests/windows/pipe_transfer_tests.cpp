// The pipe-driver transport end to end through real named pipes: writes
// reaching the box, what the box sends reaching the caller (reads, waits,
// the notification event, callbacks, the ring), and a box that goes away.
#include "pipe_box.h"
#include "runner.h"
#include "support.h"

#include "lanebus/lanebus_test.h"

namespace wintest {
namespace {

// --- writing -------------------------------------------------------------------

WTEST(WritesArriveWholeExactAndInOrder)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    std::vector<Bytes> sent;
    for (const std::size_t size : {1u, 5u, 0u, 512u, 1023u, 1024u, 1025u, 4096u, 65536u, 200000u}) {
        const Bytes data = patternOf(size);
        std::int32_t result = 1;
        const std::string printed = printedBy(
            [&] { result = lanebusWrite(handle, data.data(), static_cast<std::int32_t>(data.size())); });
        CHECK_EQM(result, LANEBUS_OK, "size " + std::to_string(size));
        CHECK_EQM(printed, std::string(), "size " + std::to_string(size));
        sent.push_back(data);
    }
    REQUIRE(box.writePipe().waitReceived(sent.size()));
    const std::vector<Bytes> arrived = box.writePipe().received();
    REQUIRE_EQ(arrived.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        CHECK_EQM(arrived[i], sent[i], "write " + std::to_string(i) + " (a zero-length write is an empty message)");
    CHECK(box.readPipe().received().empty()); // nothing is written to the read pipe
}

WTEST(AWriteThatTheBoxCannotTakeFailsWithoutAShortCount)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    REQUIRE_EQ(lanebusWrite(handle, "before", 6), LANEBUS_OK);
    REQUIRE(box.writePipe().waitReceived(1));

    // Refused by the transport: a negative length is no count of bytes.
    std::int32_t result = 1;
    CHECK_EQ(printedBy([&] { result = lanebusWrite(handle, "abc", -1); }), std::string());
    CHECK_EQ(result, LANEBUS_EWRITE);

    // A named pipe whose server has gone fails the whole write (ERROR_NO_DATA):
    // no short count, so nothing is printed, and the channel stays operational.
    REQUIRE(box.writePipe().drop());
    CHECK_EQ(printedBy([&] { result = lanebusWrite(handle, "after", 5); }), std::string());
    CHECK_EQ(result, LANEBUS_EWRITE);
    CHECK(box.deliver("still reading"));
    const Received r = readFrom(handle);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.data, bytesOf("still reading"));
    CHECK_EQ(box.writePipe().received().size(), 1u);
    CHECK_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
}

// --- reading -------------------------------------------------------------------

WTEST(ReadHandsOutWhatTheBoxSentAndCallsBack)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    REQUIRE(box.deliver("hello"));
    CHECK_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser}}));
    Received r = readFrom(handle);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.count, 5);
    CHECK_EQ(r.data, bytesOf("hello"));

    std::int32_t received = 12345;
    char buffer[16];
    CHECK_EQ(lanebusRead(handle, buffer, sizeof buffer, &received), LANEBUS_EEMPTY);
    CHECK_EQ(received, 12345); // an empty ring leaves it alone

    const Bytes full = patternOf(1024);
    REQUIRE(box.deliver(full));
    r = readFrom(handle, 2048);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.data, full);

    // A read copies what fits; the rest of that buffer is gone.
    REQUIRE(box.deliver("cut here"));
    REQUIRE(box.deliver("next"));
    r = readFrom(handle, 3);
    CHECK_EQ(r.data, bytesOf("cut"));
    CHECK_EQ(readFrom(handle).data, bytesOf("next"));

    // An empty message is a buffer of length 0; a read of size 0 takes a buffer too.
    REQUIRE(box.deliver(Bytes()));
    r = readFrom(handle);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.count, 0);
    REQUIRE(box.deliver("dropped"));
    r = readFrom(handle, 0);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.count, 0);
    CHECK_EQ(readFrom(handle).result, LANEBUS_EEMPTY);
    CHECK_EQ(CallbackLog::count(LANEBUS_DATA_CALLBACK), 6u);
    CHECK_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
}

WTEST(ATransferLongerThanAReadArrivesInTwoBuffers)
{
    // The pipe client reads in byte mode: the part past 1024 bytes stays in
    // the pipe and is the next read's (as on a bulk pipe, where the rest of
    // the device's data waits for the next IN transfer).
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    const Bytes data = patternOf(1500);
    REQUIRE(box.send(data));
    REQUIRE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 2));
    Received r = readFrom(handle, 4096);
    CHECK_EQ(r.data, Bytes(data.begin(), data.begin() + 1024));
    r = readFrom(handle, 4096);
    CHECK_EQ(r.data, Bytes(data.begin() + 1024, data.end()));
    CHECK_EQ(readFrom(handle).result, LANEBUS_EEMPTY);
}

WTEST(CallbacksCarryTheirKindAndUserValueAndNullSwitchesThemOff)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    REQUIRE(box.deliver("x"));
    REQUIRE_EQ(lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, 0xFEEDF00Du), LANEBUS_OK);
    REQUIRE(box.deliver("y"));
    // Kinds other than 1 and 2 change nothing.
    CHECK_EQ(lanebusSetCallback(handle, nullptr, 0, 0), LANEBUS_OK);
    CHECK_EQ(lanebusSetCallback(handle, nullptr, 3, 0), LANEBUS_OK);
    REQUIRE(box.deliver("z"));
    CHECK_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser},
                                                                   {LANEBUS_DATA_CALLBACK, 0xFEEDF00Du},
                                                                   {LANEBUS_DATA_CALLBACK, 0xFEEDF00Du}}));

    for (const char* text : {"x", "y", "z"})
        CHECK_EQ(readFrom(handle).data, bytesOf(text));

    CHECK_EQ(lanebusSetCallback(handle, nullptr, LANEBUS_DATA_CALLBACK, 0), LANEBUS_OK);
    REQUIRE(box.send("quiet"));
    CHECK(eventually([&] { return readFrom(handle).result == LANEBUS_OK; }));
    CHECK_EQ(CallbackLog::calls().size(), 3u);
}

// --- waiting: the library's event and the caller's ---------------------------------

WTEST(DataEventIsSignalledOnlyWhenTheRingWasEmpty)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REQUIRE_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);

    REQUIRE(box.deliver("a"));
    CHECK(signalled(event));
    REQUIRE(box.deliver("b"));
    CHECK(!signalled(event)); // the ring held a buffer already
    CHECK_EQ(readFrom(handle).data, bytesOf("a"));
    REQUIRE(box.deliver("c"));
    CHECK(!signalled(event));
    CHECK_EQ(readFrom(handle).data, bytesOf("b"));
    CHECK_EQ(readFrom(handle).data, bytesOf("c"));
    REQUIRE(box.deliver("d"));
    CHECK(signalled(event));

    CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
    CHECK_EQM(CloseHandle(event), TRUE, "the caller's event stays the caller's");
}

WTEST(ReadWaitTimesOutThenWakesForLateData)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    double start = nowMs();
    Received r = readWaitFrom(handle, 100);
    CHECK_EQ(r.result, LANEBUS_ETIMEOUT);
    CHECK_EQ(r.count, -1);
    CHECK(nowMs() - start >= 90);

    Thread sender([&] {
        Sleep(50);
        box.send("late");
    });
    start = nowMs();
    r = readWaitFrom(handle, 5000, 2);
    sender.join();
    CHECK(nowMs() - start < 2000);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.data, bytesOf("la"));
    CHECK_EQ(readWaitFrom(handle, 20).result, LANEBUS_ETIMEOUT);
}

WTEST(ReadWaitMakesItsEventOnFirstUseSoEarlierBuffersTimeOut)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    REQUIRE(box.deliver("early"));
    Received r = readWaitFrom(handle, 20);
    CHECK_EQ(r.result, LANEBUS_ETIMEOUT);
    CHECK_EQ(readFrom(handle).data, bytesOf("early"));

    REQUIRE(box.deliver("a"));
    REQUIRE(box.deliver("b"));
    r = readWaitFrom(handle, 1000);
    CHECK_EQ(r.result, LANEBUS_OK);
    CHECK_EQ(r.data, bytesOf("a"));
    CHECK_EQ(readWaitFrom(handle, 20).result, LANEBUS_ETIMEOUT); // a buffer left by an earlier read
    CHECK_EQ(readFrom(handle).data, bytesOf("b"));
}

WTEST(ReadWaitPutsItsOwnEventInPlaceOfTheCallersAndBack)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REQUIRE_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    CHECK_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    REQUIRE(box.deliver("own"));
    CHECK(!signalled(event)); // replaced by the library's own event
    CHECK_EQ(readWaitFrom(handle, 1000).data, bytesOf("own"));
    CHECK_EQM(SetEvent(event), TRUE, "replaced, not closed");
    CHECK(signalled(event));

    REQUIRE_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    REQUIRE(box.deliver("caller"));
    CHECK(signalled(event));
    CHECK_EQ(readFrom(handle).data, bytesOf("caller"));
    CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
    CHECK_EQ(CloseHandle(event), TRUE);
}

// --- the ring ------------------------------------------------------------------

WTEST(AFullRingStopsReadingAndResumesAtOnceWhenEmptied)
{
    struct RingCase {
        std::uint32_t bufferCount;
        std::size_t capacity;
    };
    for (const RingCase c : {RingCase{0, 8}, RingCase{9, 9}, RingCase{257, 256}}) {
        resetLibrary();
        const std::string where = "buffer count " + std::to_string(c.bufferCount);
        PipeBox box;
        const std::int32_t handle = openPipeBox(box, c.bufferCount);
        for (std::size_t i = 0; i < c.capacity; ++i)
            REQUIRE(box.deliver(std::to_string(i)));
        // This one waits in the pipe: no read is outstanding while the ring is full.
        REQUIRE(box.send("waiting"));
        Sleep(150);
        CHECK_EQM(CallbackLog::count(LANEBUS_DATA_CALLBACK), c.capacity, where);

        for (std::size_t i = 0; i < c.capacity; ++i)
            CHECK_EQM(readFrom(handle).data, bytesOf(std::to_string(i)), where);
        // The reader's pass lasts 3000 ms; only the wake-up brings the next read
        // this soon, and that read finds its data waiting (it completes at once).
        const double drained = nowMs();
        CHECK_EQM(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, c.capacity + 1, 1000), true, where);
        CHECK(nowMs() - drained < 1000);
        CHECK_EQM(readFrom(handle).data, bytesOf("waiting"), where);
        CHECK_EQM(readFrom(handle).result, LANEBUS_EEMPTY, where);
        CHECK_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
    }
}

// --- the box goes away -------------------------------------------------------------

WTEST(TheBoxClosingTheReadPipeFailsTheReadOnceAndTakesTheChannelDown)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REQUIRE_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK);
    REQUIRE(box.deliver("a"));
    REQUIRE(signalled(event));
    REQUIRE(box.deliver("b")); // into a ring that is not empty: no signal

    REQUIRE(box.readPipe().drop());
    REQUIRE(CallbackLog::waitForCount(LANEBUS_ERROR_CALLBACK, 1));
    CHECK_EQM(signalled(event), true, "a waiting caller is woken");
    CHECK_EQ(readFrom(handle).result, LANEBUS_EDOWN); // buffers are kept but not handed out
    CHECK_EQ(readWaitFrom(handle, 10).result, LANEBUS_EDOWN);
    CHECK_EQ(lanebusWrite(handle, "w", 1), LANEBUS_EDOWN);
    Sleep(100);
    CHECK_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, kDataUser},
                                                                   {LANEBUS_DATA_CALLBACK, kDataUser},
                                                                   {LANEBUS_ERROR_CALLBACK, kErrorUser}}));
    CHECK(box.writePipe().received().empty());

    const double start = nowMs();
    CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
    CHECK(nowMs() - start < 1000);
    CHECK(box.writePipe().waitDisconnections(1));
    CHECK_EQ(CloseHandle(event), TRUE);
}

WTEST(TheBoxLeavingWhileTheRingIsFullFailsTheNextReadAtOnce)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box, 8);
    for (int i = 0; i < 8; ++i)
        REQUIRE(box.deliver(std::to_string(i)));
    REQUIRE(box.readPipe().drop());
    Sleep(100);
    CHECK_EQM(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u, "no read was outstanding");
    // The buffers are handed out while the channel is up; emptying the ring
    // wakes the reader, whose next read fails when issued.
    for (int i = 0; i < 8; ++i)
        CHECK_EQ(readFrom(handle).data, bytesOf(std::to_string(i)));
    CHECK(CallbackLog::waitForCount(LANEBUS_ERROR_CALLBACK, 1, 1000));
    CHECK_EQ(readFrom(handle).result, LANEBUS_EDOWN);
    CHECK_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 1u);
}

WTEST(AFailedReadWakesAWaitingReadWait)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    CHECK_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    Thread dropper([&] {
        Sleep(50);
        box.readPipe().drop();
    });
    const double start = nowMs();
    CHECK_EQ(readWaitFrom(handle, 5000).result, LANEBUS_EDOWN);
    CHECK(nowMs() - start < 2000);
}

// --- more than one channel ---------------------------------------------------------

WTEST(TwoBoxesOnTwoChannelsKeepTheirTrafficApart)
{
    PipeBox first;
    PipeBox second;
    const std::int32_t a = openPipeBox(first);
    const std::int32_t b = openPipeBox(second);
    REQUIRE_EQ(a, 0);
    REQUIRE_EQ(b, 1);
    REQUIRE_EQ(lanebusSetCallback(b, &CallbackLog::record, LANEBUS_DATA_CALLBACK, 0x33), LANEBUS_OK);

    CHECK_EQ(lanebusWrite(a, "to first", 8), LANEBUS_OK);
    CHECK_EQ(lanebusWrite(b, "to second", 9), LANEBUS_OK);
    REQUIRE(first.writePipe().waitReceived(1));
    REQUIRE(second.writePipe().waitReceived(1));
    CHECK_EQ(first.writePipe().received(), std::vector<Bytes>{bytesOf("to first")});
    CHECK_EQ(second.writePipe().received(), std::vector<Bytes>{bytesOf("to second")});

    REQUIRE(second.deliver("from second"));
    CHECK_EQ(CallbackLog::calls(), (std::vector<CallbackLog::Call>{{LANEBUS_DATA_CALLBACK, 0x33}}));
    CHECK_EQ(readFrom(a).result, LANEBUS_EEMPTY);
    CHECK_EQ(readFrom(b).data, bytesOf("from second"));
    REQUIRE(first.deliver("from first"));
    CHECK_EQ(readFrom(a).data, bytesOf("from first"));
}

WTEST(ReEnumerationKeepsOpenChannels)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    CHECK_EQ(lanebusEnumerate(), 0);
    CHECK_EQ(lanebusGetChannelCount(), 0);
    CHECK_EQ(lanebusWrite(handle, "kept", 4), LANEBUS_OK);
    CHECK(box.writePipe().waitReceived(1));
    REQUIRE(box.deliver("still here"));
    CHECK_EQ(readFrom(handle).data, bytesOf("still here"));
}

} // namespace
} // namespace wintest
