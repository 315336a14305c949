// The channel list and the handle table as a caller sees them: enumeration of
// both interface classes, channel names, result codes for bad ids and handles,
// slot allocation.
#include "lanebus_fixture.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lanebus_test {
namespace {

// Writes the channel id to the channel and returns which box got it.
const Box* boxReachedBy(std::uint32_t id, const std::vector<Box*>& boxes)
{
    // The open runs inside printedBy so that whatever it prints, such as the WinUSB device-name
    // and endpoint lines, is captured and kept out of the test log. The handle stays -1 if the
    // lambda never assigns it.
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(id, 8); });
    if (handle < 0)
        return nullptr;
    // The text is unique per id, so the box that recorded exactly these bytes is the one the id
    // leads to. For example, id 3 writes the 4 bytes "id 3".
    const std::string text = "id " + std::to_string(id);
    const bool written = lanebusWrite(handle, text.data(), static_cast<std::int32_t>(text.size())) == LANEBUS_OK;
    // The handle is closed before the write result is checked, so a failed write still frees its
    // slot for the next id.
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
    if (!written)
        return nullptr;
    // Every recorded write of every box is searched, not only the last one, and the first box in
    // vector order that holds a match wins.
    for (const Box* box : boxes)
        for (const Box::Write& write : box->writes())
            if (write.data == bytesOf(text))
                return box;
    // Returns null when no listed box recorded the text, the same result as a failed open or
    // write.
    return nullptr;
}

// --- enumeration ---------------------------------------------------------------

struct EnumerationCase {
    // The case name; it names the instantiated test and is all that PrintTo shows.
    const char* name;
    std::vector<std::string> winUsbEntries; // in the order the boxes join
    std::vector<std::string> pipeEntries;
    // The interface class the library is expected to list. It only chooses the endpoint address
    // expected for the write below.
    InterfaceClass listed;
    std::vector<std::string> expectedOrder; // entry per channel id
};

// Without this overload, gtest would print the whole struct in failure messages and test names
// instead of the case name.
void PrintTo(const EnumerationCase& c, std::ostream* os) { *os << c.name; }

class Enumeration : public LanebusTest, public testing::WithParamInterface<EnumerationCase> {};

TEST_P(Enumeration, ListsOneClassSortedByEntryName)
{
    const EnumerationCase& c = GetParam();
    // boxes and names are filled in step, so index i ties a box to its entry name for the reverse
    // lookup below.
    std::vector<Box*> boxes;
    std::vector<std::string> names;
    for (const std::string& entry : c.winUsbEntries) {
        boxes.push_back(&addBox(InterfaceClass::WinUsb, entry));
        names.push_back(entry);
    }
    for (const std::string& entry : c.pipeEntries) {
        boxes.push_back(&addBox(InterfaceClass::PipeDriver, entry));
        names.push_back(entry);
    }

    // The count comes from expectedOrder, not from the boxes added. In WinUsbHidesPipeDriver there
    // are three boxes, but enumerate must return 1.
    const auto count = static_cast<std::int32_t>(c.expectedOrder.size());
    EXPECT_EQ(lanebusEnumerate(), count);
    EXPECT_EQ(lanebusGetChannelCount(), count);
    for (std::int32_t id = 0; id < count; ++id) {
        char name[32] = {};
        ASSERT_EQ(lanebusGetChannelName(static_cast<std::uint32_t>(id), name, sizeof name), LANEBUS_OK);
        // A name carries the channel id only, never the entry name, so id 1 is named with the
        // fixed prefix followed by "#1".
        EXPECT_STREQ(name, ("MERO28B #" + std::to_string(id)).c_str());

        // Which box an id reaches is proved by a real write rather than by the name.
        const Box* reached = boxReachedBy(static_cast<std::uint32_t>(id), boxes);
        ASSERT_NE(reached, nullptr) << "id " << id;
        std::string entry;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i] == reached)
                entry = names[i];
        EXPECT_EQ(entry, c.expectedOrder[static_cast<std::size_t>(id)]) << "id " << id;
        // Each box is reached once in this loop, so back() is the write that boxReachedBy just
        // made.
        const std::uint8_t writeAddress = reached->writes().back().address;
        EXPECT_EQ(writeAddress, c.listed == InterfaceClass::WinUsb ? 0x02 : 0x01)
            << "WinUSB writes reach the bulk OUT endpoint, pipe-driver writes PIPE01";
    }
    // The buffer is pre-filled so the check below proves that a refused id leaves the caller's
    // buffer alone.
    char name[32] = "untouched";
    // count is the first id past the list. For the Empty case this is id 0.
    EXPECT_EQ(lanebusGetChannelName(static_cast<std::uint32_t>(count), name, sizeof name), LANEBUS_ENOCHANNEL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(lanebusOpen(static_cast<std::uint32_t>(count), 8), LANEBUS_ENOCHANNEL);
}

// WinUsbOnly joins w1 before w0 yet lists w0 first, so ids follow the sorted entry names, not the
// join order. Any WinUSB box hides every pipe-driver box, and pipe-driver boxes are listed only
// when no WinUSB box exists.
INSTANTIATE_TEST_SUITE_P(
    Lanebus, Enumeration,
    testing::Values(
        EnumerationCase{"Empty", {}, {}, InterfaceClass::WinUsb, {}},
        EnumerationCase{"WinUsbOnly", {"w1", "w0"}, {}, InterfaceClass::WinUsb, {"w0", "w1"}},
        EnumerationCase{"WinUsbHidesPipeDriver", {"w0"}, {"p0", "p1"}, InterfaceClass::WinUsb, {"w0"}},
        EnumerationCase{"PipeDriverWhenNoWinUsb", {}, {"p2", "p0", "p1"}, InterfaceClass::PipeDriver,
                        {"p0", "p1", "p2"}}),
    [](const testing::TestParamInfo<EnumerationCase>& info) { return std::string(info.param.name); });

// Enumeration counts all 65 entries, but only ids 0 to 63 are usable: name lookup and open both
// refuse id 64.
TEST_F(LanebusTest, EntriesPastSixtyFourAreCountedButNotReachable)
{
    std::vector<Box*> boxes;
    for (int i = 0; i < 65; ++i) {
        char entry[8];
        // Two-digit names e00 to e64 sort in the same order as i, so boxes[63] is the box behind
        // id 63.
        std::snprintf(entry, sizeof entry, "e%02d", i);
        boxes.push_back(&addBox(InterfaceClass::PipeDriver, entry));
    }
    EXPECT_EQ(lanebusEnumerate(), 65);
    EXPECT_EQ(lanebusGetChannelCount(), 65);

    char name[32] = {};
    EXPECT_EQ(lanebusGetChannelName(63, name, sizeof name), LANEBUS_OK);
    EXPECT_STREQ(name, "MERO28B #63");
    std::strcpy(name, "untouched");
    EXPECT_EQ(lanebusGetChannelName(64, name, sizeof name), LANEBUS_ENOCHANNEL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(lanebusOpen(64, 8), LANEBUS_ENOCHANNEL);
    // The last reachable id still leads to its own box.
    EXPECT_EQ(boxReachedBy(63, boxes), boxes[63]);
}

TEST_F(LanebusTest, ReEnumerationRebuildsTheListAndKeepsOpenChannels)
{
    // p1 is the only box at first, so it is id 0 and the open below binds a handle to it.
    Box& first = addBox(InterfaceClass::PipeDriver, "p1");
    ASSERT_EQ(lanebusEnumerate(), 1);
    // openRecorded installs the data callback that the wait further down depends on.
    const std::int32_t handle = openRecorded(0);
    ASSERT_GE(handle, 0);

    // A box whose entry sorts first takes id 0 in the new list.
    Box& second = addBox(InterfaceClass::PipeDriver, "p0");
    EXPECT_EQ(lanebusEnumerate(), 2);
    EXPECT_EQ(lanebusGetChannelCount(), 2);
    // boxReachedBy opens a fresh handle to the new id 0, which now leads to p0.
    EXPECT_EQ(boxReachedBy(0, {&first, &second}), &second);

    // The old handle still writes to p1, which is now id 1, so an open handle stays tied to its
    // box, not to its id.
    EXPECT_EQ(lanebusWrite(handle, "old", 3), LANEBUS_OK);
    ASSERT_TRUE(first.waitForWrites(1));
    EXPECT_EQ(first.writes().back().data, bytesOf("old"));
    // Data sent by p1 still reaches the old handle and raises its data callback.
    ASSERT_TRUE(first.send("still here"));
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    EXPECT_EQ(readFrom(handle).data, bytesOf("still here"));
}

TEST_F(LanebusTest, DeinitializeEmptiesTheListAndInitializeActsOnce)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    const std::int32_t handle = openRecorded(0);
    // In an empty table the first handle is slot 0.
    ASSERT_EQ(handle, 0);

    // Initialized already: a second call must neither drop the list nor the channel.
    EXPECT_EQ(lanebusInitialize(), LANEBUS_OK);
    EXPECT_EQ(lanebusGetChannelCount(), 1);
    EXPECT_EQ(lanebusWrite(handle, "kept", 4), LANEBUS_OK);
    ASSERT_TRUE(box.waitForWrites(1));
    // Slot 0 is still held by the first handle, so the next open takes slot 1.
    EXPECT_EQ(lanebusOpen(0, 8), 1) << "slot 0 is still taken";

    // printedBy swallows the line that each close prints.
    printedBy([] {
        EXPECT_EQ(lanebusClose(0), LANEBUS_OK);
        EXPECT_EQ(lanebusClose(1), LANEBUS_OK);
    });
    // After deinitialize the list is empty, so the box that still exists cannot be named or
    // opened.
    EXPECT_EQ(lanebusDeinitialize(), LANEBUS_OK);
    EXPECT_EQ(lanebusGetChannelCount(), 0);
    char name[32] = "untouched";
    EXPECT_EQ(lanebusGetChannelName(0, name, sizeof name), LANEBUS_ENOCHANNEL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL);

    // A fresh initialize lists nothing until an enumeration. The open then gets slot 0 because the
    // close calls above emptied it.
    EXPECT_EQ(lanebusInitialize(), LANEBUS_OK);
    EXPECT_EQ(lanebusGetChannelCount(), 0);
    EXPECT_EQ(lanebusEnumerate(), 1);
    EXPECT_EQ(lanebusOpen(0, 8), 0);
}

TEST_F(LanebusTest, AnActingInitializeDropsTheListAndForgetsOpenChannels)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(0, 8); });
    ASSERT_EQ(handle, 0);
    // Deinitialize runs with handle 0 still open, so that the next initialize acts rather than
    // returning early.
    ASSERT_EQ(lanebusDeinitialize(), LANEBUS_OK);
    ASSERT_EQ(lanebusEnumerate(), 1) << "a list for the next call to drop";

    EXPECT_EQ(lanebusInitialize(), LANEBUS_OK);
    EXPECT_EQ(lanebusGetChannelCount(), 0);
    char name[32] = "untouched";
    EXPECT_EQ(lanebusGetChannelName(0, name, sizeof name), LANEBUS_ENOCHANNEL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL);

    // The channel is left as it was (never closed, by design), but its slot is empty.
    EXPECT_EQ(lanebusWrite(handle, "x", 1), LANEBUS_EHANDLE);
    // The refused write never reached the box.
    EXPECT_TRUE(box.writes().empty());
    ASSERT_EQ(lanebusEnumerate(), 1);
    // The forgotten handle no longer blocks slot 0.
    printedBy([&] { EXPECT_EQ(lanebusOpen(0, 8), 0) << "slot 0 is free again"; });
}

// --- channel names -------------------------------------------------------------

struct NameCase {
    const char* name;
    std::uint32_t id;
    // The size passed to the library. It may be smaller than the 16-byte buffer, and bytes past it
    // must stay untouched.
    std::uint32_t size;
    // The expected return code.
    std::int32_t result;
    std::string expected; // the first 16 bytes of the buffer afterwards
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ChannelName : public LanebusTest, public testing::WithParamInterface<NameCase> {};

TEST_P(ChannelName, CopiesLikeStrncpy)
{
    addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    const NameCase& c = GetParam();
    char buffer[16];
    // Filling the buffer with '#' makes every byte the call writes visible, including written
    // NULs.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(lanebusGetChannelName(c.id, buffer, c.size), c.result);
    // All 16 bytes are compared, embedded NULs included, which a strcmp-style check would stop at.
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.expected);
}

const std::string kName = "MERO28B #0"; // ten characters

// The name is 10 characters. Size 14 gives the name, then 4 NULs, then 2 untouched '#'. Size 11
// fits the name and one NUL. Sizes 10 and 4 cut the name with no terminator. Size 0 and every
// refused id leave all 16 bytes as '#'.
INSTANTIATE_TEST_SUITE_P(
    Lanebus, ChannelName,
    testing::Values(
        NameCase{"ZeroFilledToSize", 0, 14, LANEBUS_OK, kName + std::string(4, '\0') + "##"},
        NameCase{"ExactFitWithTerminator", 0, 11, LANEBUS_OK, kName + '\0' + "#####"},
        NameCase{"CutWithoutTerminator", 0, 10, LANEBUS_OK, kName + "######"},
        NameCase{"CutShort", 0, 4, LANEBUS_OK, "MERO############"},
        NameCase{"SizeZeroWritesNothing", 0, 0, LANEBUS_OK, std::string(16, '#')},
        NameCase{"UnlistedId", 1, 16, LANEBUS_ENOCHANNEL, std::string(16, '#')},
        NameCase{"IdSixtyFour", 64, 16, LANEBUS_ENOCHANNEL, std::string(16, '#')},
        NameCase{"IdHuge", 0xFFFFFFFFu, 16, LANEBUS_ENOCHANNEL, std::string(16, '#')}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(LanebusTest, ChannelNameOfSizeZeroNeedsNoBuffer)
{
    addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    // With size 0 the buffer is never touched, so a null pointer is accepted and the call returns
    // OK.
    EXPECT_EQ(lanebusGetChannelName(0, nullptr, 0), LANEBUS_OK);
}

// --- bad handles ---------------------------------------------------------------

struct Call {
    const char* name;
    // Makes one library call on the given handle and returns its result code.
    std::function<std::int32_t(std::int32_t handle)> run;
};

// Does nothing; it only provides a non-null function pointer for the callback calls.
void noCallback(std::int32_t, std::uint32_t) {}

std::vector<Call> handleCalls()
{
    // These are static so the capture-free lambdas can refer to them and they outlive the returned
    // vector.
    static char buffer[64];
    static std::int32_t received;
    return {
        {"Write", [](std::int32_t h) { return lanebusWrite(h, "x", 1); }},
        {"Read", [](std::int32_t h) { return lanebusRead(h, buffer, sizeof buffer, &received); }},
        {"ReadWait", [](std::int32_t h) { return lanebusReadWait(h, 0, buffer, sizeof buffer, &received); }},
        {"SetDataCallback", [](std::int32_t h) { return lanebusSetCallback(h, noCallback, 1, 0); }},
        {"SetErrorCallback", [](std::int32_t h) { return lanebusSetCallback(h, noCallback, 2, 0); }},
        {"SetNotificationEvent", [](std::int32_t h) { return lanebusSetNotificationEvent(h, nullptr); }},
    };
}

TEST_F(LanebusTest, BadHandlesAreRefusedByEveryCall)
{
    addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    // Slot 0 is taken and every other slot is empty, so handle 1 tests an empty in-range slot.
    ASSERT_EQ(lanebusOpen(0, 8), 0); // slot 0 taken, slot 1 empty
    // Covers an empty slot, the last slot, values just outside 0 to 63 on both sides, and the
    // int32 extremes.
    for (const std::int32_t handle : {1, 63, -1, 64, INT_MAX, INT_MIN}) {
        for (const Call& call : handleCalls())
            EXPECT_EQ(call.run(handle), LANEBUS_EHANDLE) << call.name << " on handle " << handle;
    }
    // Null buffer and count pointers still produce EHANDLE, so the handle is checked before the
    // other arguments.
    EXPECT_EQ(lanebusRead(1, nullptr, 0, nullptr), LANEBUS_EHANDLE) << "the handle is checked first";
}

struct CloseCase {
    std::int32_t handle;
    std::int32_t result;
};

TEST_F(LanebusTest, CloseReportsEveryCallAndAcceptsEmptySlots)
{
    // No enumeration has run yet, so slots 0 and 63 are empty, yet close returns OK for them. Only
    // handles outside 0 to 63 get EHANDLE.
    for (const CloseCase c : {CloseCase{0, LANEBUS_OK}, CloseCase{63, LANEBUS_OK}, CloseCase{-1, LANEBUS_EHANDLE},
                              CloseCase{64, LANEBUS_EHANDLE}, CloseCase{INT_MIN, LANEBUS_EHANDLE}}) {
        std::int32_t result = 0;
        const std::string printed = printedBy([&] { result = lanebusClose(c.handle); });
        EXPECT_EQ(result, c.result) << "handle " << c.handle;
        // Close prints one line per call, even when it refuses the handle.
        EXPECT_EQ(printed, "lanebusClose: handle=" + std::to_string(c.handle) + "\n");
    }

    addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    ASSERT_EQ(lanebusOpen(0, 8), 0);
    const std::string printed = printedBy([] {
        EXPECT_EQ(lanebusClose(0), LANEBUS_OK);
        // A second close of the same handle finds an empty slot and still returns OK.
        EXPECT_EQ(lanebusClose(0), LANEBUS_OK) << "closed already: an empty slot";
    });
    EXPECT_EQ(printed, "lanebusClose: handle=0\nlanebusClose: handle=0\n");
    // The slot is confirmed empty after the double close.
    EXPECT_FALSE(isOpen(0));
}

// --- opening: ids and slots ----------------------------------------------------

TEST_F(LanebusTest, OpenRefusesIdsNotListed)
{
    addBox(InterfaceClass::PipeDriver, "p0");
    EXPECT_EQ(lanebusOpen(0, 8), LANEBUS_ENOCHANNEL) << "nothing listed before an enumeration";
    ASSERT_EQ(lanebusEnumerate(), 1);
    // 0x80000000 is negative when read as int32, so this checks that a sign flip does not slip
    // past the id check.
    for (const std::uint32_t id : {1u, 63u, 64u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(lanebusOpen(id, 8), LANEBUS_ENOCHANNEL) << "id " << id;
    // No refused open took a slot.
    EXPECT_FALSE(isOpen(0));
}

TEST_F(LanebusTest, HandlesTakeTheLowestFreeSlot)
{
    addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    // The same id may be opened repeatedly, and each open gets its own slot.
    EXPECT_EQ(lanebusOpen(0, 8), 0);
    EXPECT_EQ(lanebusOpen(0, 8), 1);
    EXPECT_EQ(lanebusOpen(0, 8), 2);
    printedBy([] { EXPECT_EQ(lanebusClose(0), LANEBUS_OK); });
    // After slots 0 to 2 were taken and 0 was closed, the lowest free slot is 0 again. The same
    // holds for 1 below, after which the next free slot is 3.
    EXPECT_EQ(lanebusOpen(0, 8), 0);
    printedBy([] { EXPECT_EQ(lanebusClose(1), LANEBUS_OK); });
    EXPECT_EQ(lanebusOpen(0, 8), 1);
    EXPECT_EQ(lanebusOpen(0, 8), 3);
}

TEST_F(LanebusTest, AllSlotsTakenIsReportedBeforeTheIdLookup)
{
    // Two boxes, so that no socket holds more connections than a box keeps.
    addBox(InterfaceClass::PipeDriver, "p0");
    addBox(InterfaceClass::PipeDriver, "p1");
    ASSERT_EQ(lanebusEnumerate(), 2);
    // The loop alternates ids 0 and 1, putting 32 handles on each box and filling all 64 slots in
    // order.
    for (std::int32_t slot = 0; slot < 64; ++slot)
        ASSERT_EQ(lanebusOpen(static_cast<std::uint32_t>(slot % 2), 8), slot);

    EXPECT_EQ(lanebusOpen(0, 8), LANEBUS_ENOSLOT);
    // Id 2 is not listed, but the full table is reported first.
    EXPECT_EQ(lanebusOpen(2, 8), LANEBUS_ENOSLOT) << "an unlisted id still finds no slot first";
    EXPECT_EQ(lanebusOpen(63, 8), LANEBUS_ENOSLOT);

    printedBy([] { EXPECT_EQ(lanebusClose(17), LANEBUS_OK); });
    // Closing slot 17 frees a slot, so now the unlisted id is what fails.
    EXPECT_EQ(lanebusOpen(2, 8), LANEBUS_ENOCHANNEL) << "with a free slot the id counts";
    // Slot 17 is the only free slot and therefore the lowest.
    EXPECT_EQ(lanebusOpen(1, 8), 17);
}

} // namespace
} // namespace lanebus_test
