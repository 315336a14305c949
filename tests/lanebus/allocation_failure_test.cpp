// Memory that runs out inside the library: each exported call is walked
// through every allocation it makes, that allocation failing in turn. Every
// run must end in the call's own failure result (never an exception), hold
// nothing of what it made (memory, winusb.dll, handles, files, threads,
// connections), and leave the library working; the run without a failure
// must succeed (but for a WinUSB open without a usable winusb.dll, which fails
// the same way). The runs are bounded by the count of allocations, not by time.
#include "allocation_fail_point.h"
#include "lanebus_fixture.h"

#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <functional>
#include <string>
#include <vector>

namespace lanebus_test {
namespace {

namespace bus = winport::bus;
namespace hooks = winport::testhooks;

const std::string kIncompleteDir = std::string(LANEBUS_TEST_LIB_DIR) + "/winusb-incomplete";

// More than any call here makes; reaching it means the walk never ends.
constexpr std::size_t kMostAllocations = 1000;

// What the process holds that a call could leave behind, apart from memory.
struct Holdings {
    std::size_t handles = hooks::liveHandleCount();
    std::size_t fds = openFdCount();
    std::size_t threads = threadCount();
};

class AllocationFailure : public LanebusTest {
protected:
    // Runs `call` with its allocation 0, 1, 2, ... failing, `afterFailure`
    // checking each failed run, until a run makes no allocation that fails;
    // gives that run's result and the count of allocations that the call made.
    struct Walk {
        std::int32_t result = 0;
        std::size_t allocations = 0;
    };
    Walk walk(const std::function<std::int32_t()>& call,
              const std::function<void(std::int32_t result)>& afterFailure)
    {
        for (std::size_t index = 0; index < kMostAllocations; ++index) {
            std::int32_t result = 0;
            bool failed = false;
            printedBy([&] {
                failpoint::arm(index);
                result = call();
                failed = failpoint::disarm();
            });
            if (!failed)
                return {result, failpoint::counted()};
            SCOPED_TRACE("allocation " + std::to_string(index) + " failed");
            afterFailure(result);
            if (HasFatalFailure())
                return {result, index};
        }
        ADD_FAILURE() << "still allocating after " << kMostAllocations << " allocations";
        return {};
    }

    static void expectNothingHeld(const Holdings& before)
    {
        EXPECT_EQ(failpoint::liveBlocks(), 0u) << "blocks of the library not freed";
        EXPECT_FALSE(winUsbLoaded()) << "winusb.dll left loaded";
        EXPECT_TRUE(eventually([&] { return hooks::liveHandleCount() == before.handles; }))
            << hooks::liveHandleCount() << " handles, " << before.handles << " before";
        // At most as many: a thread or file of an earlier channel may still
        // have been on its way out when they were counted.
        EXPECT_TRUE(eventually([&] { return openFdCount() <= before.fds; }))
            << openFdCount() << " files, " << before.fds << " before";
        EXPECT_TRUE(eventually([&] { return threadCount() <= before.threads; }))
            << threadCount() << " threads, " << before.threads << " before";
    }
};

// --- enumeration -------------------------------------------------------------------

struct EnumerationCase {
    const char* name;
    std::vector<InterfaceClass> boxes;
    std::int32_t count;
};

void PrintTo(const EnumerationCase& c, std::ostream* os) { *os << c.name; }

class EnumerationOutOfMemory : public AllocationFailure,
                               public testing::WithParamInterface<EnumerationCase> {};

TEST_P(EnumerationOutOfMemory, LeavesAnEmptyListAndNothingElse)
{
    const EnumerationCase& c = GetParam();
    for (std::size_t i = 0; i < c.boxes.size(); ++i)
        addBox(c.boxes[i], "b" + std::to_string(i));
    const Holdings before;

    const Walk w = walk(lanebusEnumerate, [&](std::int32_t result) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(lanebusGetChannelCount(), 0);
        char name[16] = "untouched";
        EXPECT_EQ(lanebusGetChannelName(0, name, sizeof name), LANEBUS_ENOCHANNEL);
        expectNothingHeld(before);
        ASSERT_EQ(lanebusEnumerate(), c.count) << "enumerates again";
    });
    EXPECT_GT(w.allocations, 0u) << "the walk reached none of the library's allocations";
    EXPECT_EQ(w.result, c.count);
    for (std::int32_t id = 0; id < c.count; ++id) {
        char name[16] = {};
        EXPECT_EQ(lanebusGetChannelName(static_cast<std::uint32_t>(id), name, sizeof name), LANEBUS_OK);
        EXPECT_EQ(std::string(name), "MERO28B #" + std::to_string(id));
    }
    lanebusDeinitialize();
    expectNothingHeld(before);
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, EnumerationOutOfMemory,
    testing::Values(EnumerationCase{"WinUsbClass",
                                    {InterfaceClass::WinUsb, InterfaceClass::PipeDriver, InterfaceClass::WinUsb},
                                    2},
                    EnumerationCase{"PipeDriverClassAfterAnEmptyWinUsbClass",
                                    {InterfaceClass::PipeDriver, InterfaceClass::PipeDriver},
                                    2}),
    [](const testing::TestParamInfo<EnumerationCase>& info) { return std::string(info.param.name); });

// --- open --------------------------------------------------------------------------

enum class WinUsbLibrary { Present, LacksAnEntryPoint, Missing };

struct OpenCase {
    const char* name;
    InterfaceClass cls;
    WinUsbLibrary library;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenOutOfMemory : public AllocationFailure, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenOutOfMemory, FailsTheOpenAndTakesNothing)
{
    const OpenCase& c = GetParam();
    Box& box = addBox(c.cls, "b0");
    if (c.library == WinUsbLibrary::LacksAnEntryPoint)
        useDllFolder(kIncompleteDir);
    else if (c.library == WinUsbLibrary::Missing)
        useDllFolder(busDir());
    ASSERT_EQ(lanebusEnumerate(), 1);
    // Without a usable WinUSB a WinUSB channel never opens.
    const bool opens = c.cls == InterfaceClass::PipeDriver || c.library == WinUsbLibrary::Present;
    const std::vector<const char*> sockets =
        c.cls == InterfaceClass::WinUsb ? std::vector<const char*>{bus::kDeviceFileName, "ep81", "ep02"}
                                        : std::vector<const char*>{bus::kReadPipeName, bus::kWritePipeName};
    // winport's I/O machinery, started by the first open, stays for the process.
    const std::size_t handles = hooks::liveHandleCount();
    printedBy([] { lanebusClose(lanebusOpen(0, 8)); });
    for (const char* socket : sockets)
        ASSERT_TRUE(box.waitForNoConnection(socket)) << socket;
    // The reader thread closes its own I/O event just after the close has returned.
    ASSERT_TRUE(eventually([&] { return hooks::liveHandleCount() == handles; }));
    const Holdings before;

    // A channel opened now works, and its close releases all that the open
    // made; an open that cannot succeed fails as a whole, holding nothing.
    const auto openAndCloseWork = [&](std::int32_t handle) {
        if (!opens) {
            EXPECT_EQ(handle, LANEBUS_EPIPES);
            EXPECT_FALSE(isOpen(0));
            expectNothingHeld(before);
            return;
        }
        ASSERT_EQ(handle, 0);
        EXPECT_EQ(lanebusWrite(handle, "ok", 2), LANEBUS_OK);
        EXPECT_TRUE(box.send("in"));
        EXPECT_TRUE(eventually([&] { return readFrom(handle).data == bytesOf("in"); }));
        printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
        for (const char* socket : sockets)
            EXPECT_TRUE(box.waitForNoConnection(socket)) << socket;
        expectNothingHeld(before);
    };

    const Walk w = walk([] { return lanebusOpen(0, 8); }, [&](std::int32_t result) {
        EXPECT_EQ(result, LANEBUS_EPIPES);
        for (std::int32_t handle = 0; handle < 64; ++handle)
            EXPECT_FALSE(isOpen(handle)) << "slot " << handle << " taken";
        for (const char* socket : sockets)
            EXPECT_TRUE(box.waitForNoConnection(socket)) << socket;
        expectNothingHeld(before);

        std::int32_t handle = -1;
        printedBy([&] { handle = lanebusOpen(0, 8); });
        openAndCloseWork(handle);
    });
    // The channel, its transport record and the nine nodes of its ring at least.
    EXPECT_GE(w.allocations, 11u);
    if (opens) {
        EXPECT_GT(failpoint::liveBlocks(), 0u) << "the open channel holds what the open made";
    }
    openAndCloseWork(w.result);
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, OpenOutOfMemory,
    testing::Values(OpenCase{"PipeDriver", InterfaceClass::PipeDriver, WinUsbLibrary::Present},
                    OpenCase{"WinUsb", InterfaceClass::WinUsb, WinUsbLibrary::Present},
                    OpenCase{"WinUsbLackingAnEntryPoint", InterfaceClass::WinUsb,
                             WinUsbLibrary::LacksAnEntryPoint},
                    OpenCase{"WinUsbMissing", InterfaceClass::WinUsb, WinUsbLibrary::Missing}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// --- the calls that take no memory -------------------------------------------------

struct QuietCall {
    const char* name;
    std::function<std::int32_t(std::int32_t handle)> call;
    std::int32_t result;
};

TEST_F(AllocationFailure, CallsOnAnOpenChannelTakeNoMemory)
{
    Box& box = addBox(InterfaceClass::WinUsb, "w0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(0, 8); });
    ASSERT_EQ(handle, 0);
    // The library's own data event is made by the first wait; then a buffer
    // that lands in the empty ring signals it, and the wait below returns it.
    ASSERT_EQ(readWaitFrom(handle, 0).result, LANEBUS_ETIMEOUT);
    ASSERT_TRUE(box.send("in"));
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    char name[16];
    char buffer[16];
    std::int32_t received = 0;

    const QuietCall calls[] = {
        {"Write", [](std::int32_t h) { return lanebusWrite(h, "ok", 2); }, LANEBUS_OK},
        {"ReadWait", [&](std::int32_t h) { return lanebusReadWait(h, 3000, buffer, sizeof buffer, &received); },
         LANEBUS_OK},
        {"Read", [&](std::int32_t h) { return lanebusRead(h, buffer, sizeof buffer, &received); },
         LANEBUS_EEMPTY},
        {"SetCallback",
         [](std::int32_t h) { return lanebusSetCallback(h, &CallbackLog::record, LANEBUS_DATA_CALLBACK, 1); },
         LANEBUS_OK},
        {"SetNotificationEvent", [&](std::int32_t h) { return lanebusSetNotificationEvent(h, event); },
         LANEBUS_OK},
        {"GetChannelCount", [](std::int32_t) { return lanebusGetChannelCount(); }, 1},
        {"GetChannelName", [&](std::int32_t) { return lanebusGetChannelName(0, name, sizeof name); }, LANEBUS_OK},
        {"Initialize", [](std::int32_t) { return lanebusInitialize(); }, LANEBUS_OK},
        {"Close", [](std::int32_t h) { return lanebusClose(h); }, LANEBUS_OK},
        {"Deinitialize", [](std::int32_t) { return lanebusDeinitialize(); }, LANEBUS_OK},
    };
    for (const QuietCall& c : calls) {
        std::int32_t result = 0;
        bool fired = false;
        printedBy([&] {
            failpoint::arm(0);
            result = c.call(handle);
            fired = failpoint::disarm();
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_FALSE(fired) << c.name << " asked for memory";
        EXPECT_EQ(failpoint::counted(), 0u) << c.name;
    }
    CloseHandle(event);
}

} // namespace
} // namespace lanebus_test
