// The channel list and the handle table on the real Windows services:
// enumeration through SetupAPI with no box present, the test entries, result
// codes for bad ids and handles, slots, and a channel without a transport.
#include "runner.h"
#include "support.h"

#include "lanebus/lanebus_test.h"

#include <climits>
#include <cstring>

namespace wintest {
namespace {

// A device path that no test serves.
const wchar_t* const kNowhere = L"\\\\.\\pipe\\kova-nowhere";
constexpr std::int32_t kNoTransport = 0;

void noCallback(std::int32_t, std::uint32_t) {}

// Meant for a machine without a box (Wine, CI): both interface classes are
// asked for through the real SetupAPI and neither has a present interface.
WTEST(EnumerationThroughSetupApiFindsNoBox)
{
    // The first enumeration here runs on a freshly initialized library, and a second one at the
    // end shows that repeating it with nothing present still leaves the list empty.
    CHECK_EQ(lanebusInitialize(), LANEBUS_OK);
    CHECK_EQ(lanebusEnumerate(), 0);
    CHECK_EQ(lanebusGetChannelCount(), 0);
    // The buffer is preset so the check below can show that a refused name lookup writes nothing
    // into it.
    char name[32] = "untouched";
    CHECK_EQ(lanebusGetChannelName(0, name, sizeof name), LANEBUS_ENOCHANNEL);
    CHECK_EQ(std::string(name), std::string("untouched"));
    CHECK_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL);
    // Id 64 is refused in the same way as id 0: with an empty list, no id is listed.
    CHECK_EQ(lanebusOpen(64, 8), LANEBUS_ENOCHANNEL);
    CHECK_EQ(lanebusEnumerate(), 0); // and again
    CHECK_EQ(lanebusGetChannelCount(), 0);
}

WTEST(EnumerationAndDeinitializeDropTestEntries)
{
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, 1), 0);
    // Test entries are numbered in the order they are added, 0 then 1, even when both use the same
    // path.
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, 1), 1);
    CHECK_EQ(lanebusGetChannelCount(), 2);
    // Enumeration rebuilds the list from SetupAPI, so the two test entries are dropped and no box
    // is found to replace them.
    CHECK_EQ(lanebusEnumerate(), 0);
    CHECK_EQ(lanebusGetChannelCount(), 0);
    char name[32] = "untouched";
    CHECK_EQ(lanebusGetChannelName(0, name, sizeof name), LANEBUS_ENOCHANNEL);
    CHECK_EQ(std::string(name), std::string("untouched"));

    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, 1), 0);
    // Deinitialize also empties the list, and initializing again afterwards does not bring the
    // entry back.
    CHECK_EQ(lanebusDeinitialize(), LANEBUS_OK);
    CHECK_EQ(lanebusGetChannelCount(), 0);
    CHECK_EQ(lanebusInitialize(), LANEBUS_OK);
    CHECK_EQ(lanebusGetChannelCount(), 0);
    CHECK_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL);
}

WTEST(TestEntriesAreNumberedAndNamedLikeFoundOnes)
{
    // A null path is refused with the same code as an unknown id, and it takes no id.
    CHECK_EQ(lanebusTestAddChannel(nullptr, 1), LANEBUS_ENOCHANNEL);
    for (std::int32_t id = 0; id < 3; ++id)
        REQUIRE_EQ(lanebusTestAddChannel(kNowhere, 1), id);
    CHECK_EQ(lanebusGetChannelCount(), 3);
    for (std::uint32_t id = 0; id < 3; ++id) {
        char name[32] = {};
        CHECK_EQ(lanebusGetChannelName(id, name, sizeof name), LANEBUS_OK);
        // Test entries get the same "MERO28B #<id>" names that enumerated channels get.
        CHECK_EQ(std::string(name), "MERO28B #" + std::to_string(id));
    }

    // The name is copied like strncpy: zero-filled to the size, or cut without a terminator.
    struct NameCase {
        std::uint32_t size;
        std::string expected; // the 16 bytes of the buffer afterwards
    };
    const std::string name = "MERO28B #0";
    // Each case fills a 16-byte buffer with '#' and checks it against the 10-character name. Size
    // 14 gives the name, four zeros and two untouched '#'. Size 11 adds exactly one terminator.
    // Size 10 leaves no terminator. Size 4 keeps "MERO". Size 0 writes nothing.
    for (const NameCase& c : {NameCase{14, name + std::string(4, '\0') + "##"},
                              NameCase{11, name + '\0' + "#####"}, NameCase{10, name + "######"},
                              NameCase{4, "MERO############"}, NameCase{0, std::string(16, '#')}}) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        CHECK_EQM(lanebusGetChannelName(0, buffer, c.size), LANEBUS_OK, "size " + std::to_string(c.size));
        CHECK_EQM(std::string(buffer, sizeof buffer), c.expected, "size " + std::to_string(c.size));
    }
    // A null buffer is accepted when the size is 0, since nothing is copied.
    CHECK_EQ(lanebusGetChannelName(0, nullptr, 0), LANEBUS_OK);
    char buffer[16] = "untouched";
    CHECK_EQ(lanebusGetChannelName(3, buffer, sizeof buffer), LANEBUS_ENOCHANNEL);
    // The largest unsigned id is refused like any other unlisted id, and the buffer stays as it
    // was.
    CHECK_EQ(lanebusGetChannelName(0xFFFFFFFFu, buffer, sizeof buffer), LANEBUS_ENOCHANNEL);
    CHECK_EQ(std::string(buffer), std::string("untouched"));
}

WTEST(BadHandlesAreRefusedByEveryCall)
{
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    // Slot 0 is occupied so the list below can include a free in-range slot (1) alongside
    // out-of-range values.
    REQUIRE_EQ(openQuietly(0), 0); // slot 0 taken, slot 1 empty
    // Here 1 and 63 are free slots inside the table of 64, while -1, 64, INT_MAX and INT_MIN fall
    // outside it.
    for (const std::int32_t handle : {1, 63, -1, 64, INT_MAX, INT_MIN}) {
        const std::string where = "handle " + std::to_string(handle);
        char buffer[64];
        std::int32_t received = 77;
        const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CHECK_EQM(lanebusWrite(handle, "x", 1), LANEBUS_EHANDLE, where);
        CHECK_EQM(lanebusRead(handle, buffer, sizeof buffer, &received), LANEBUS_EHANDLE, where);
        CHECK_EQM(lanebusReadWait(handle, 0, buffer, sizeof buffer, &received), LANEBUS_EHANDLE, where);
        CHECK_EQM(lanebusSetCallback(handle, noCallback, LANEBUS_DATA_CALLBACK, 0), LANEBUS_EHANDLE, where);
        CHECK_EQM(lanebusSetCallback(handle, noCallback, LANEBUS_ERROR_CALLBACK, 0), LANEBUS_EHANDLE, where);
        CHECK_EQM(lanebusSetNotificationEvent(handle, event), LANEBUS_EHANDLE, where);
        // The refused reads leave the count untouched, so the 77 set above survives.
        CHECK_EQM(received, 77, where);
        // Closing succeeds only if the refused notification call did not close or keep the event.
        CHECK_EQM(CloseHandle(event), TRUE, "a refused event stays the caller's");
    }
    // The handle result still comes back when the buffer, size and count pointer are all null.
    CHECK_EQ(lanebusRead(1, nullptr, 0, nullptr), LANEBUS_EHANDLE);
}

WTEST(CloseChecksTheHandleAndAcceptsEmptySlots)
{
    struct CloseCase {
        std::int32_t handle;
        std::int32_t result;
    };
    // Closing a free slot inside the range succeeds, while handles outside 0..63 get
    // LANEBUS_EHANDLE. In every case one trace line is printed.
    for (const CloseCase c : {CloseCase{0, LANEBUS_OK}, CloseCase{63, LANEBUS_OK}, CloseCase{-1, LANEBUS_EHANDLE},
                              CloseCase{64, LANEBUS_EHANDLE}, CloseCase{INT_MIN, LANEBUS_EHANDLE}}) {
        std::int32_t result = 1;
        const std::string printed = printedBy([&] { result = lanebusClose(c.handle); });
        CHECK_EQM(result, c.result, "handle " + std::to_string(c.handle));
        CHECK_EQ(printed, "lanebusClose: handle=" + std::to_string(c.handle) + "\n");
    }

    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    REQUIRE_EQ(openQuietly(0), 0);
    std::int32_t first = 1;
    std::int32_t second = 1;
    const std::string printed = printedBy([&] {
        first = lanebusClose(0);
        // Closing an already closed handle succeeds and prints the same trace line again.
        second = lanebusClose(0); // an empty slot by now
    });
    CHECK_EQ(first, LANEBUS_OK);
    CHECK_EQ(second, LANEBUS_OK);
    CHECK_EQ(printed, std::string("lanebusClose: handle=0\nlanebusClose: handle=0\n"));
    // After the close the slot is free, so a write to handle 0 is refused.
    CHECK_EQ(lanebusWrite(0, "x", 1), LANEBUS_EHANDLE);
}

WTEST(OpenRefusesIdsNotListed)
{
    CHECK_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL);
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    // Only id 0 is listed, so every other id is refused, including 1 and the values near the top
    // of the range.
    for (const std::uint32_t id : {1u, 63u, 64u, 0x80000000u, 0xFFFFFFFFu})
        CHECK_EQM(lanebusOpen(id, 8), LANEBUS_ENOCHANNEL, "id " + std::to_string(id));
    CHECK_EQ(lanebusWrite(0, "x", 1), LANEBUS_EHANDLE);
}

WTEST(HandlesTakeTheLowestFreeSlotUpToSixtyFour)
{
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    const std::size_t threadsBefore = threadCount();
    for (std::int32_t slot = 0; slot < 64; ++slot)
        REQUIRE_EQ(openQuietly(0), slot);
    // The count is a lower bound because other threads in the process may start too.
    CHECK(threadCount() >= threadsBefore + 64); // a reader thread for every channel
    CHECK_EQ(lanebusOpen(0, 8), LANEBUS_ENOSLOT);
    CHECK_EQ(lanebusOpen(5, 8), LANEBUS_ENOSLOT); // the slot is looked for before the id
    CHECK_EQ(closeQuietly(17), LANEBUS_OK);
    // Once slot 17 is free, the id check is reached, and id 5 is refused as unlisted.
    CHECK_EQ(lanebusOpen(5, 8), LANEBUS_ENOCHANNEL);
    // The lowest free slot is reused, so the next open gets 17 and not a new slot number.
    CHECK_EQ(openQuietly(0), 17);
    CHECK_EQ(closeQuietly(0), LANEBUS_OK);
    CHECK_EQ(closeQuietly(1), LANEBUS_OK);
    // Slots 0 and 1 were freed in that order and are handed out again lowest first.
    CHECK_EQ(openQuietly(0), 0);
    CHECK_EQ(openQuietly(0), 1);
    for (std::int32_t slot = 0; slot < 64; ++slot)
        CHECK_EQ(closeQuietly(slot), LANEBUS_OK);
    // The reader threads end after their channels close, so the count is polled rather than read
    // once.
    CHECK(eventually([&] { return threadCount() <= threadsBefore; }));
}

WTEST(AChannelWithoutATransportSendsAndReceivesNothing)
{
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    const std::int32_t handle = openRecorded(0);
    REQUIRE_EQ(handle, 0);

    std::int32_t result = 0;
    // With no transport, nothing is written: the trace reports n_written=0 and the call returns
    // LANEBUS_EWRITE.
    CHECK_EQ(printedBy([&] { result = lanebusWrite(handle, "12345", 5); }),
             std::string("lanebusWrite: length=5, n_written=0\n"));
    CHECK_EQ(result, LANEBUS_EWRITE);
    // An empty write succeeds and prints no trace line.
    CHECK_EQ(printedBy([&] { result = lanebusWrite(handle, "", 0); }), std::string());
    CHECK_EQ(result, LANEBUS_OK);

    const double start = nowMs();
    // A 50 ms wait times out and reports a count of -1.
    const Received waited = readWaitFrom(handle, 50);
    CHECK_EQ(waited.result, LANEBUS_ETIMEOUT);
    CHECK_EQ(waited.count, -1);
    // The 40 ms lower bound leaves room for timer granularity while still showing that the call
    // waited.
    CHECK(nowMs() - start >= 40);
    // A read that does not wait finds nothing queued.
    CHECK_EQ(readFrom(handle).result, LANEBUS_EEMPTY);
    CHECK(CallbackLog::calls().empty());

    const double closing = nowMs();
    CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
    // Closing stays well under a second, so the reader thread does not hold the close up.
    CHECK(nowMs() - closing < 1000);
}

WTEST(AChannelClosesEveryHandleOfItsOwnAndNoneOfTheCallers)
{
    REQUIRE_EQ(lanebusTestAddChannel(kNowhere, kNoTransport), 0);
    // This event belongs to the test and is handed to the library only through
    // lanebusSetNotificationEvent.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // One cycle first, so that what starts lazily counts as the baseline.
    REQUIRE_EQ(openQuietly(0), 0);
    REQUIRE_EQ(closeQuietly(0), LANEBUS_OK);
    // The baseline is taken after one full open and close, so that lazily created handles are not
    // counted as leaks.
    const std::size_t before = handleCount();

    const std::int32_t handle = openQuietly(0);
    REQUIRE_EQ(handle, 0);
    CHECK_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT); // makes the library's own event
    CHECK_EQ(lanebusSetNotificationEvent(handle, event), LANEBUS_OK); // closes it
    CHECK_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT); // a second own event
    CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
    // The reader thread closes its I/O event just after it has told the close that it ended.
    CHECK_EQM(eventually([&] { return handleCount() <= before; }), true,
              std::to_string(handleCount()) + " handles, " + std::to_string(before) + " before");
    CHECK_EQM(CloseHandle(event), TRUE, "the caller's event is the caller's to close");
}

} // namespace
} // namespace wintest
