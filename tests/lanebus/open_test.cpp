// Opening a channel: the two transports, what the library prints on the way,
// how it copes with a transport or a resource that cannot be had, and that a
// failed open leaves nothing behind.
#include "lanebus_fixture.h"

#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace lanebus_test {
namespace {

namespace bus = winport::bus;
namespace hooks = winport::testhooks;

// Type values placed first in each simbus::Endpoint pair, with the address second. In the cases
// below, addresses with bit 0x80 set, such as 0x81, are read and the others, such as 0x02, are
// written.
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kIsochronous = 1;
constexpr std::uint8_t kControl = 0;

// Wraps a path in single quotes, the form in which the library prints paths.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// --- pipe driver ---------------------------------------------------------------

struct PipeRefusal {
    const char* name;
    // Error code that the device returns when this pipe is opened. nullopt lets the pipe open.
    std::optional<std::uint32_t> readError;
    std::optional<std::uint32_t> writeError;
};

void PrintTo(const PipeRefusal& c, std::ostream* os) { *os << c.name; }

class PipeOpenFailure : public LanebusTest, public testing::WithParamInterface<PipeRefusal> {};

TEST_P(PipeOpenFailure, ReportsEachPipeClosesTheOtherAndFreesTheSlot)
{
    const PipeRefusal& c = GetParam();
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    // Refusals are armed before the open, and enumeration is unaffected by them.
    if (c.readError)
        box.device().refuseOpen(bus::kReadPipeName, *c.readError);
    if (c.writeError)
        box.device().refuseOpen(bus::kWritePipeName, *c.writeError);
    ASSERT_EQ(lanebusEnumerate(), 1);

    std::int32_t result = 0;
    const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_EQ(result, LANEBUS_EPIPES);
    std::string expected;
    const std::string path = box.device().devicePath();
    // The lines are expected in read-then-write order, with the pipe name joined to the path by a
    // backslash. ReadPipe expects a single read-handle line ending in "= 5".
    if (c.readError)
        expected += "Failed to open read-handle (" + quoted(path + "\\PIPE00") + ") = " +
                    std::to_string(*c.readError) + "\n";
    if (c.writeError)
        expected += "Failed to open write-handle (" + quoted(path + "\\PIPE01") + ") = " +
                    std::to_string(*c.writeError) + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(isOpen(0));
    // A pipe that did open while the other was refused must be closed again.
    EXPECT_TRUE(box.waitForNoConnection(bus::kReadPipeName)) << "the pipe that opened is closed again";
    EXPECT_TRUE(box.waitForNoConnection(bus::kWritePipeName));

    box.device().acceptOpen(bus::kReadPipeName);
    box.device().acceptOpen(bus::kWritePipeName);
    // Once both pipes accept, the same id opens in slot 0, so the failed open kept no slot.
    ASSERT_EQ(lanebusOpen(0, 8), 0);
    EXPECT_EQ(lanebusWrite(0, "ok", 2), LANEBUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Lanebus, PipeOpenFailure,
                         testing::Values(PipeRefusal{"ReadPipe", 5, std::nullopt},
                                         PipeRefusal{"WritePipe", std::nullopt, 32},
                                         PipeRefusal{"BothPipes", 1234, 21}),
                         [](const testing::TestParamInfo<PipeRefusal>& info) { return std::string(info.param.name); });

// The parameter is the exact length of the device path to build.
class LongDevicePath : public LanebusTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(LongDevicePath, FailsThePipeOpenWithoutOverflowing)
{
    // The entry is made by hand: no socket fits under so long a path, but
    // enumeration lists the folder all the same.
    const std::size_t wanted = GetParam();
    const std::string tail = std::string("/") + bus::kPipeDriverClassFolder + "/p0";
    std::string bus = busDir();
    // Nested components are added until the path reaches the wanted length. room subtracts 1 for
    // the slash, so the last component fills exactly. If 100 bytes are missing, "/" plus 99 'd'
    // closes the gap. Components stay at most 200 bytes, under Linux's 255-byte name limit.
    while (bus.size() + tail.size() < wanted) {
        const std::size_t room = wanted - tail.size() - bus.size() - 1;
        bus += "/" + std::string(room < 200 ? room : 200, 'd');
    }
    const std::string path = bus + tail;
    ASSERT_EQ(path.size(), wanted);
    std::filesystem::create_directories(path);
    // Whatever the umask, a bus folder that others may write to lists nothing.
    std::filesystem::permissions(bus, std::filesystem::perms::owner_all);
    // Held as a live device holds it, so that enumeration lists the entry.
    const int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Only the presence descriptor is kept. The folder descriptor is closed right away.
    const int presence = winport::bus::holdPresence(folder);
    ::close(folder);
    ASSERT_GE(presence, 0);
    // letGo closes the presence descriptor at scope end, even when an assert returns early.
    const std::shared_ptr<void> letGo(nullptr, [presence](void*) { ::close(presence); });
    useBusDir(bus);
    ASSERT_EQ(lanebusEnumerate(), 1);

    std::int32_t result = 0;
    const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_EQ(result, LANEBUS_EPIPES);
    const std::string readText = "Failed to open read-handle (" + quoted(path + "\\PIPE00") + ") = ";
    const std::string writeText = "Failed to open write-handle (" + quoted(path + "\\PIPE01") + ") = ";
    // rfind at position 0 checks that the output starts with the read-handle line. The
    // write-handle line must follow after a newline. The error values after "=" are not checked.
    EXPECT_EQ(printed.rfind(readText, 0), 0u) << printed;
    EXPECT_NE(printed.find("\n" + writeText), std::string::npos) << printed;
    EXPECT_FALSE(isOpen(0));
}

// All three lengths are above 500, and 1500 needs several nested components.
INSTANTIATE_TEST_SUITE_P(Lanebus, LongDevicePath, testing::Values(505u, 520u, 1500u));

// --- WinUSB: what the open reports ----------------------------------------------

TEST_F(LanebusTest, WinUsbOpenReportsDeviceSpeedAndEndpoints)
{
    // The printed speed and NumEndpoints below echo this configuration: 2, and the three endpoints
    // given.
    Box& box = addBox(InterfaceClass::WinUsb, "w0", [](DeviceConfig& config) {
        config.speed = 2;
        config.endpoints = {{kBulk, 0x81}, {kInterrupt, 0x83}, {kBulk, 0x02}};
    });
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    const std::string printed = printedBy([&] { handle = lanebusOpen(0, 8); });
    EXPECT_EQ(handle, 0);
    const std::string path = box.device().devicePath();
    EXPECT_EQ(printed, "devname= " + quoted(path) +
                           "\nWinUsb_Initialize() -> OK\ndevice speed=2\nNumEndpoints=3\n");
}

// --- WinUSB: a channel that could not move data is not opened -------------------

enum class WinUsbLibrary { Present, LacksAnEntryPoint, Missing };

struct IncompleteWinUsb {
    const char* name;
    std::function<void(DeviceConfig&)> adjust; // of the box's device, or null
    const char* refusedSocket;                  // refused with error 5, or null
    // Present keeps the normal library folder. LacksAnEntryPoint searches only the
    // winusb-incomplete folder. Missing searches only the bus folder.
    WinUsbLibrary library;
    // What the open prints after its "devname=" line, "{path}" standing for
    // the quoted device path; null: the open prints nothing at all.
    const char* printed;
    // The exact text expected on the debugger output. An empty string means none at all.
    const char* debugText;
};

void PrintTo(const IncompleteWinUsb& c, std::ostream* os) { *os << c.name; }

// Each search resumes after the inserted path, so a path that itself contained the token would not
// be replaced again.
std::string withPath(std::string text, const std::string& path)
{
    const std::string token = "{path}";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + path.size()))
        text.replace(at, token.size(), path);
    return text;
}

// Rebuilds the box's configuration with the same adjust to list the sockets an open could hold:
// the device file plus one socket per configured endpoint.
std::vector<std::string> winUsbSockets(const std::function<void(DeviceConfig&)>& adjust)
{
    DeviceConfig config;
    if (adjust)
        adjust(config);
    std::vector<std::string> sockets{bus::kDeviceFileName};
    for (const simbus::Endpoint& endpoint : config.endpoints)
        sockets.push_back(bus::endpointSocketName(endpoint.address));
    return sockets;
}

class WinUsbCannotMoveData : public LanebusTest, public testing::WithParamInterface<IncompleteWinUsb> {};

TEST_P(WinUsbCannotMoveData, FailsTheOpenKeepingItsTextsAndLeavesNothingBehind)
{
    const IncompleteWinUsb& c = GetParam();
    Box& box = addBox(InterfaceClass::WinUsb, "w0", c.adjust);
    // A second box, used at the end to show that a later open still succeeds.
    addBox(InterfaceClass::WinUsb, "w1");
    ASSERT_EQ(lanebusEnumerate(), 2);
    // Counts are taken after enumeration but before any fault is armed, so only the failed open
    // can change them.
    const std::size_t threadsBefore = threadCount();
    const std::size_t fdsBefore = openFdCount();
    if (c.refusedSocket != nullptr)
        box.device().refuseOpen(c.refusedSocket, 5);
    if (c.library == WinUsbLibrary::LacksAnEntryPoint)
        useDllFolder(std::string(LANEBUS_TEST_LIB_DIR) + "/winusb-incomplete");
    else if (c.library == WinUsbLibrary::Missing)
        useDllFolder(busDir());

    // Created just before the open, so only the open's debugger text is recorded.
    DebugOutput debug;
    std::int32_t result = 0;
    const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_EQ(result, LANEBUS_EPIPES);
    const std::string path = quoted(box.device().devicePath());
    // A null expectation means nothing at all was printed, not even the devname line.
    EXPECT_EQ(printed, c.printed == nullptr ? "" : "devname= " + path + "\n" + withPath(c.printed, path));
    EXPECT_EQ(debug.text(), c.debugText);

    // Nothing of the channel is left: no slot, no connection, no thread, no
    // file, and winusb.dll unloaded with the record; the box got nothing.
    for (std::int32_t handle = 0; handle < 64; ++handle)
        EXPECT_FALSE(isOpen(handle)) << "slot " << handle << " taken";
    for (const std::string& socket : winUsbSockets(c.adjust))
        EXPECT_TRUE(box.waitForNoConnection(socket)) << socket;
    EXPECT_FALSE(winUsbLoaded());
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads";
    EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFdCount() << " files";
    EXPECT_TRUE(box.writes().empty());

    // The slot is free for the next open.
    useDllFolder(LANEBUS_TEST_LIB_DIR);
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(1, 8); });
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(lanebusWrite(handle, "ok", 2), LANEBUS_OK);
}

// Rows that reach the endpoint scan print NumEndpoints with the declared count and then fail with
// no further line. The two library rows print nothing and report only to the debugger output.
const IncompleteWinUsb kIncompleteWinUsb[] = {
    {"DeviceFileRefused", nullptr, bus::kDeviceFileName, WinUsbLibrary::Present,
     "Failed to open driver-handle ({path}) = 5\nWinUsb_Initialize() -> FAILED\n", ""},
    {"Initialize", [](DeviceConfig& d) { d.failures = bus::kFailInitialize; }, nullptr, WinUsbLibrary::Present,
     "WinUsb_Initialize() -> FAILED\n", ""},
    {"EndpointRefused", nullptr, "ep02", WinUsbLibrary::Present, "WinUsb_Initialize() -> FAILED\n", ""},
    {"SpeedQuery", [](DeviceConfig& d) { d.failures = bus::kFailSpeedQuery; }, nullptr, WinUsbLibrary::Present,
     "WinUsb_Initialize() -> OK\nWinUsb_Initialize() -> FAILED\n", ""},
    {"InterfaceQuery", [](DeviceConfig& d) { d.failures = bus::kFailInterfaceQuery; }, nullptr,
     WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nWinUsb_Initialize() -> FAILED\n", ""},
    // The scan finds no bulk OUT or no bulk IN pipe.
    {"IsochronousEndsTheScanBeforeBulkOut",
     [](DeviceConfig& d) { d.endpoints = {{kBulk, 0x81}, {kIsochronous, 0x03}, {kBulk, 0x02}}; }, nullptr,
     WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=3\n", ""},
    {"ControlEndsTheScanBeforeBulkOut",
     [](DeviceConfig& d) { d.endpoints = {{kBulk, 0x81}, {kControl, 0x04}, {kBulk, 0x02}}; }, nullptr,
     WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=3\n", ""},
    {"BulkOutNotDeclared",
     [](DeviceConfig& d) {
         // A bulk OUT endpoint exists, but the device declares one endpoint, so the scan stops
         // after 0x81.
         d.endpoints = {{kBulk, 0x81}, {kBulk, 0x02}};
         d.declaredEndpointCount = 1;
     },
     nullptr, WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=1\n", ""},
    {"FailedPipeQueryBeforeBulkOut",
     [](DeviceConfig& d) {
         // The device declares two endpoints but has one, so the query for the second fails before
         // any bulk OUT is found.
         d.endpoints = {{kBulk, 0x81}};
         d.declaredEndpointCount = 2;
     },
     nullptr, WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=2\n", ""},
    {"NoBulkOut", [](DeviceConfig& d) { d.endpoints = {{kBulk, 0x81}, {kInterrupt, 0x03}, {kBulk, 0x82}}; },
     nullptr, WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=3\n", ""},
    {"NoBulkIn", [](DeviceConfig& d) { d.endpoints = {{kInterrupt, 0x83}, {kBulk, 0x02}}; }, nullptr,
     WinUsbLibrary::Present, "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=2\n", ""},
    {"NoEndpoints", [](DeviceConfig& d) { d.endpoints = {}; }, nullptr, WinUsbLibrary::Present,
     "WinUsb_Initialize() -> OK\ndevice speed=3\nNumEndpoints=0\n", ""},
    // WinUSB itself cannot be used: the device is never touched.
    {"LibraryMissing", nullptr, nullptr, WinUsbLibrary::Missing, nullptr,
     "LANEBUS: Unable to load winusb.dll\nLANEBUS: Failed to setup WinUSB Driver!\n"},
    {"EntryPointMissing", nullptr, nullptr, WinUsbLibrary::LacksAnEntryPoint, nullptr,
     "LANEBUS: Failed to setup WinUSB Driver!\n"},
};

INSTANTIATE_TEST_SUITE_P(Lanebus, WinUsbCannotMoveData, testing::ValuesIn(kIncompleteWinUsb),
                         [](const testing::TestParamInfo<IncompleteWinUsb>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LanebusTest, ASecondOpenOfAHeldWinUsbDeviceFailsAndLeavesTheFirstChannelAlone)
{
    Box& box = addBox(InterfaceClass::WinUsb, "w0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t first = -1;
    // The first channel gets callbacks so that its later data can be awaited.
    printedBy([&] { first = openRecorded(0); });
    ASSERT_EQ(first, 0);

    // The library lets one id be opened twice; the device, held, refuses.
    std::int32_t second = 0;
    const std::string printed = printedBy([&] { second = lanebusOpen(0, 8); });
    EXPECT_EQ(second, LANEBUS_EPIPES);
    const std::string path = quoted(box.device().devicePath());
    EXPECT_EQ(printed, "devname= " + path + "\nFailed to open driver-handle (" + path +
                           ") = 5\nWinUsb_Initialize() -> FAILED\n");
    EXPECT_FALSE(isOpen(1));
    // The only live connection on the device file is the first channel's.
    EXPECT_EQ(box.device().liveConnections(bus::kDeviceFileName), 1u);

    // The first channel moves data both ways as before.
    EXPECT_EQ(lanebusWrite(first, "out", 3), LANEBUS_OK);
    ASSERT_TRUE(box.waitForWrites(1));
    EXPECT_EQ(box.writes()[0].data, bytesOf("out"));
    ASSERT_TRUE(box.send("in"));
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    EXPECT_EQ(readFrom(first).data, bytesOf("in"));
    EXPECT_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);

    // Once the first has let go, the device opens again.
    printedBy([&] { EXPECT_EQ(lanebusClose(first), LANEBUS_OK); });
    // Waiting until the device file has no connection ensures the device no longer refuses the
    // next open.
    ASSERT_TRUE(box.waitForNoConnection(bus::kDeviceFileName));
    std::int32_t again = -1;
    printedBy([&] { again = lanebusOpen(0, 8); });
    EXPECT_EQ(again, 0);
    EXPECT_EQ(lanebusWrite(again, "ok", 2), LANEBUS_OK);
}

// --- WinUSB: the endpoint scan --------------------------------------------------

struct ScanCase {
    const char* name;
    std::vector<simbus::Endpoint> endpoints;
    // nullopt declares as many endpoints as are given.
    std::optional<std::uint8_t> declaredCount;
    std::uint8_t outAddress;     // where writes go
    std::uint8_t readAddress;    // the IN endpoint the reader reads
    std::uint8_t ignoredAddress; // an IN endpoint the reader leaves alone, or 0
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class EndpointScan : public LanebusTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(EndpointScan, PicksThePipesInDescriptorOrder)
{
    const ScanCase& c = GetParam();
    Box& box = addBox(InterfaceClass::WinUsb, "w0", [&](DeviceConfig& config) {
        config.endpoints = c.endpoints;
        config.declaredEndpointCount = c.declaredCount;
    });
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    const std::string printed = printedBy([&] { handle = openRecorded(0); });
    ASSERT_EQ(handle, 0);
    // When no count is given, the declared count is the number of endpoints configured.
    const int declared = c.declaredCount ? *c.declaredCount : static_cast<int>(c.endpoints.size());
    EXPECT_NE(printed.find("\nNumEndpoints=" + std::to_string(declared) + "\n"), std::string::npos) << printed;

    EXPECT_EQ(lanebusWrite(handle, "out", 3), LANEBUS_OK);
    // The write is checked synchronously: exactly one write is already recorded once lanebusWrite
    // returns.
    ASSERT_EQ(box.writes().size(), 1u);
    EXPECT_EQ(box.writes()[0].address, c.outAddress);
    EXPECT_EQ(box.writes()[0].data, bytesOf("out"));

    if (c.ignoredAddress != 0) {
        // Data is sent to the ignored endpoint first. A reader on it would make the read below
        // return something other than "read".
        ASSERT_TRUE(box.send("not read", c.ignoredAddress));
    }
    ASSERT_TRUE(box.send("read", c.readAddress));
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    const Received r = readFrom(handle);
    EXPECT_EQ(r.result, LANEBUS_OK);
    EXPECT_EQ(r.data, bytesOf("read"));
    EXPECT_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
}

// In LaterBulkInReplacesEarlier, 0x82 follows 0x81 and becomes the read endpoint. In
// IsochronousAfterBothBulkPipesEndsTheScan, 0x84 comes after the isochronous endpoint and is never
// picked. FailedPipeQueryEndsTheScan declares 4 endpoints with 2 present, and the open still
// succeeds with 0x81 and 0x02.
INSTANTIATE_TEST_SUITE_P(
    Lanebus, EndpointScan,
    testing::Values(
        ScanCase{"BulkInInterruptBulkOut", {{kBulk, 0x81}, {kInterrupt, 0x83}, {kBulk, 0x02}}, std::nullopt,
                 0x02, 0x81, 0x83},
        ScanCase{"BulkOutFirst", {{kBulk, 0x06}, {kBulk, 0x85}}, std::nullopt, 0x06, 0x85, 0},
        ScanCase{"LaterBulkInReplacesEarlier", {{kBulk, 0x81}, {kBulk, 0x82}, {kBulk, 0x02}}, std::nullopt,
                 0x02, 0x82, 0x81},
        ScanCase{"LaterBulkOutReplacesEarlier", {{kBulk, 0x81}, {kBulk, 0x02}, {kBulk, 0x04}}, std::nullopt,
                 0x04, 0x81, 0},
        ScanCase{"IsochronousAfterBothBulkPipesEndsTheScan",
                 {{kBulk, 0x81}, {kBulk, 0x02}, {kIsochronous, 0x03}, {kBulk, 0x84}}, std::nullopt, 0x02, 0x81,
                 0x84},
        ScanCase{"FailedPipeQueryEndsTheScan", {{kBulk, 0x81}, {kBulk, 0x02}}, std::uint8_t{4}, 0x02, 0x81,
                 0}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// --- resources that cannot be had ------------------------------------------------

struct ResourceFault {
    const char* name;
    // Arms a failure through the test hooks before the open.
    void (*arm)();
};

struct ResourceCase {
    ResourceFault fault;
    InterfaceClass cls;
};

void PrintTo(const ResourceCase& c, std::ostream* os)
{
    *os << c.fault.name << (c.cls == InterfaceClass::WinUsb ? "/WinUsb" : "/PipeDriver");
}

class OpenResourceFault : public LanebusTest, public testing::WithParamInterface<ResourceCase> {};

TEST_P(OpenResourceFault, FailsTheOpenAndLeavesNothingBehind)
{
    const ResourceCase& c = GetParam();
    Box& box = addBox(c.cls, "b0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    // Counts are taken before the fault is armed, so the failed open must return both to these
    // values.
    const std::size_t fdsBefore = openFdCount();
    const std::size_t threadsBefore = threadCount();

    c.fault.arm();
    std::int32_t result = 0;
    printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_LT(result, 0);
    EXPECT_FALSE(isOpen(0));
    // WinUSB boxes here are checked on the device file and on endpoints 0x81 and 0x02, pipe-driver
    // boxes on the two pipe sockets.
    for (const char* socket : c.cls == InterfaceClass::WinUsb
                                  ? std::vector<const char*>{bus::kDeviceFileName, "ep81", "ep02"}
                                  : std::vector<const char*>{bus::kReadPipeName, bus::kWritePipeName})
        EXPECT_TRUE(box.waitForNoConnection(socket)) << socket;
    EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFdCount() << " fds";
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads";

    // Clearing the armed fault lets the retry succeed, and slot 0 shows the failed open kept no
    // slot.
    hooks::reset();
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(0, 8); });
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(lanebusWrite(handle, "ok", 2), LANEBUS_OK);
}

// The argument selects which call of that kind fails. resourceCases() runs each fault against both
// classes.
const ResourceFault kResourceFaults[] = {
    {"WakeEvent", [] { hooks::failCreateEvent(0); }},
    {"EndedEvent", [] { hooks::failCreateEvent(1); }},
    {"ReaderThread", [] { hooks::failCreateThread(0); }},
};

// 3 faults times 2 classes make 6 cases, named for example "WakeEventWinUsb".
std::vector<ResourceCase> resourceCases()
{
    std::vector<ResourceCase> cases;
    for (const ResourceFault& fault : kResourceFaults)
        for (const InterfaceClass cls : {InterfaceClass::PipeDriver, InterfaceClass::WinUsb})
            cases.push_back({fault, cls});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lanebus, OpenResourceFault, testing::ValuesIn(resourceCases()),
                         [](const testing::TestParamInfo<ResourceCase>& info) {
                             return std::string(info.param.fault.name) +
                                    (info.param.cls == InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver");
                         });

// The parameter is the status that the refused SetThreadPriority reports.
class PriorityRefused : public LanebusTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(PriorityRefused, IsReportedAndTheReaderWorksOn)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    hooks::failSetThreadPriority(0, GetParam());
    std::int32_t handle = -1;
    const std::string printed = printedBy([&] {
        // The data is awaited inside printedBy, so the reader's error line is printed before the
        // capture ends.
        handle = openRecorded(0);
        // Data taken proves the thread is past its priority step.
        ASSERT_TRUE(box.send("data"));
        ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    });
    char expected[80];
    // The status prints as 8 lowercase hex digits: 5 gives "stat=0x00000005" and 0xC0000022 gives
    // "stat=0xc0000022".
    std::snprintf(expected, sizeof expected, "LaneBus Error: SetThreadPriority() failed, stat=0x%08x\n",
                  static_cast<unsigned>(GetParam()));
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(readFrom(handle).data, bytesOf("data"));
}

INSTANTIATE_TEST_SUITE_P(Lanebus, PriorityRefused, testing::Values(5u, 0xC0000022u));

} // namespace
} // namespace lanebus_test
