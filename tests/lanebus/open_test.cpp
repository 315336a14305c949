// Opening a channel: the two transports, what the library prints on the way,
// how it copes with a transport or a resource that cannot be had, and that a
// failed open leaves nothing behind.
#include "lanebus_fixture.h"

#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanebus_test {
namespace {

namespace bus = winport::bus;
namespace hooks = winport::testhooks;

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kIsochronous = 1;
constexpr std::uint8_t kControl = 0;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// --- pipe driver ---------------------------------------------------------------

struct PipeRefusal {
    const char* name;
    std::optional<std::uint32_t> readError;
    std::optional<std::uint32_t> writeError;
};

void PrintTo(const PipeRefusal& c, std::ostream* os) { *os << c.name; }

class PipeOpenFailure : public LanebusTest, public testing::WithParamInterface<PipeRefusal> {};

TEST_P(PipeOpenFailure, ReportsEachPipeClosesTheOtherAndFreesTheSlot)
{
    const PipeRefusal& c = GetParam();
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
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
    if (c.readError)
        expected += "Failed to open read-handle (" + quoted(path + "\\PIPE00") + ") = " +
                    std::to_string(*c.readError) + "\n";
    if (c.writeError)
        expected += "Failed to open write-handle (" + quoted(path + "\\PIPE01") + ") = " +
                    std::to_string(*c.writeError) + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(isOpen(0));
    EXPECT_TRUE(box.waitForNoConnection(bus::kReadPipeName)) << "the pipe that opened is closed again";
    EXPECT_TRUE(box.waitForNoConnection(bus::kWritePipeName));

    box.device().acceptOpen(bus::kReadPipeName);
    box.device().acceptOpen(bus::kWritePipeName);
    ASSERT_EQ(lanebusOpen(0, 8), 0);
    EXPECT_EQ(lanebusWrite(0, "ok", 2), LANEBUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Lanebus, PipeOpenFailure,
                         testing::Values(PipeRefusal{"ReadPipe", 5, std::nullopt},
                                         PipeRefusal{"WritePipe", std::nullopt, 32},
                                         PipeRefusal{"BothPipes", 1234, 21}),
                         [](const testing::TestParamInfo<PipeRefusal>& info) { return std::string(info.param.name); });

class LongDevicePath : public LanebusTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(LongDevicePath, FailsThePipeOpenWithoutOverflowing)
{
    // The entry is made by hand: no socket fits under so long a path, but
    // enumeration lists the folder all the same.
    const std::size_t wanted = GetParam();
    const std::string tail = std::string("/") + bus::kPipeDriverClassFolder + "/p0";
    std::string bus = busDir();
    while (bus.size() + tail.size() < wanted) {
        const std::size_t room = wanted - tail.size() - bus.size() - 1;
        bus += "/" + std::string(room < 200 ? room : 200, 'd');
    }
    const std::string path = bus + tail;
    ASSERT_EQ(path.size(), wanted);
    std::filesystem::create_directories(path);
    useBusDir(bus);
    ASSERT_EQ(lanebusEnumerate(), 1);

    std::int32_t result = 0;
    const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_EQ(result, LANEBUS_EPIPES);
    const std::string readText = "Failed to open read-handle (" + quoted(path + "\\PIPE00") + ") = ";
    const std::string writeText = "Failed to open write-handle (" + quoted(path + "\\PIPE01") + ") = ";
    EXPECT_EQ(printed.rfind(readText, 0), 0u) << printed;
    EXPECT_NE(printed.find("\n" + writeText), std::string::npos) << printed;
    EXPECT_FALSE(isOpen(0));
}

INSTANTIATE_TEST_SUITE_P(Lanebus, LongDevicePath, testing::Values(505u, 520u, 1500u));

// --- WinUSB: what the open reports ----------------------------------------------

TEST_F(LanebusTest, WinUsbOpenReportsDeviceSpeedAndEndpoints)
{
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

TEST_F(LanebusTest, WinUsbDeviceFileRefusedGivesAChannelThatIsNotOperational)
{
    Box& box = addBox(InterfaceClass::WinUsb, "w0");
    box.device().refuseOpen(bus::kDeviceFileName, 5);
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    const std::string printed = printedBy([&] { handle = openRecorded(0); });
    ASSERT_EQ(handle, 0);
    const std::string path = box.device().devicePath();
    EXPECT_EQ(printed, "devname= " + quoted(path) + "\nFailed to open driver-handle (" + quoted(path) +
                           ") = 5\nWinUsb_Initialize() -> FAILED\n");

    EXPECT_EQ(lanebusWrite(handle, "x", 1), LANEBUS_EDOWN);
    EXPECT_EQ(readFrom(handle).result, LANEBUS_EDOWN);
    EXPECT_EQ(readWaitFrom(handle, 10).result, LANEBUS_EDOWN);
    EXPECT_TRUE(box.writes().empty());
    EXPECT_EQ(box.device().liveConnections("ep81"), 0u);
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
}

struct SetupFailure {
    const char* name;
    std::uint8_t failures;            // bus::kFail* bits
    const char* refusedSocket;        // or null
    const char* expectedAfterDevname; // what follows the "devname=" line
};

void PrintTo(const SetupFailure& c, std::ostream* os) { *os << c.name; }

class WinUsbSetupFailure : public LanebusTest, public testing::WithParamInterface<SetupFailure> {};

TEST_P(WinUsbSetupFailure, IsReportedAndTheOpenStillGivesAHandle)
{
    const SetupFailure& c = GetParam();
    Box& box = addBox(InterfaceClass::WinUsb, "w0", [&](DeviceConfig& config) { config.failures = c.failures; });
    if (c.refusedSocket != nullptr)
        box.device().refuseOpen(c.refusedSocket, 31);
    ASSERT_EQ(lanebusEnumerate(), 1);

    std::int32_t handle = -1;
    const std::string printed = printedBy([&] { handle = lanebusOpen(0, 8); });
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(printed, "devname= " + quoted(box.device().devicePath()) + "\n" + c.expectedAfterDevname);

    // No pipe was found: nothing is sent, and the reader's first read (on pipe
    // id 0) fails, which takes the channel down.
    EXPECT_NE(lanebusWrite(handle, "x", 1), LANEBUS_OK);
    EXPECT_TRUE(eventually([&] { return readFrom(handle).result == LANEBUS_EDOWN; }));
    EXPECT_TRUE(box.writes().empty());
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, WinUsbSetupFailure,
    testing::Values(
        SetupFailure{"Initialize", bus::kFailInitialize, nullptr, "WinUsb_Initialize() -> FAILED\n"},
        SetupFailure{"EndpointRefused", 0, "ep02", "WinUsb_Initialize() -> FAILED\n"},
        SetupFailure{"SpeedQuery", bus::kFailSpeedQuery, nullptr,
                     "WinUsb_Initialize() -> OK\nWinUsb_Initialize() -> FAILED\n"},
        SetupFailure{"InterfaceQuery", bus::kFailInterfaceQuery, nullptr,
                     "WinUsb_Initialize() -> OK\ndevice speed=3\nWinUsb_Initialize() -> FAILED\n"}),
    [](const testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

// --- WinUSB: the endpoint scan --------------------------------------------------

struct ScanCase {
    const char* name;
    std::vector<simbus::Endpoint> endpoints;
    std::optional<std::uint8_t> declaredCount;
    std::uint8_t outAddress;     // where writes go; 0: no bulk OUT pipe, writes fail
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
    const int declared = c.declaredCount ? *c.declaredCount : static_cast<int>(c.endpoints.size());
    EXPECT_NE(printed.find("\nNumEndpoints=" + std::to_string(declared) + "\n"), std::string::npos) << printed;

    if (c.outAddress != 0) {
        EXPECT_EQ(lanebusWrite(handle, "out", 3), LANEBUS_OK);
        ASSERT_EQ(box.writes().size(), 1u);
        EXPECT_EQ(box.writes()[0].address, c.outAddress);
        EXPECT_EQ(box.writes()[0].data, bytesOf("out"));
    } else {
        EXPECT_EQ(lanebusWrite(handle, "out", 3), LANEBUS_EWRITE) << "pipe id 0 is no OUT pipe";
        EXPECT_TRUE(box.writes().empty());
    }

    if (c.ignoredAddress != 0) {
        ASSERT_TRUE(box.send("not read", c.ignoredAddress));
    }
    ASSERT_TRUE(box.send("read", c.readAddress));
    ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    const Received r = readFrom(handle);
    EXPECT_EQ(r.result, LANEBUS_OK);
    EXPECT_EQ(r.data, bytesOf("read"));
    EXPECT_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, EndpointScan,
    testing::Values(
        ScanCase{"BulkInInterruptBulkOut", {{kBulk, 0x81}, {kInterrupt, 0x83}, {kBulk, 0x02}}, std::nullopt,
                 0x02, 0x81, 0x83},
        ScanCase{"BulkOutFirst", {{kBulk, 0x06}, {kBulk, 0x85}}, std::nullopt, 0x06, 0x85, 0},
        ScanCase{"IsochronousEndsTheScan", {{kBulk, 0x81}, {kIsochronous, 0x03}, {kBulk, 0x02}}, std::nullopt,
                 0, 0x81, 0},
        ScanCase{"ControlEndsTheScan", {{kBulk, 0x81}, {kControl, 0x04}, {kBulk, 0x02}}, std::nullopt, 0, 0x81,
                 0},
        ScanCase{"LaterBulkInReplacesEarlier", {{kBulk, 0x81}, {kBulk, 0x82}, {kBulk, 0x02}}, std::nullopt,
                 0x02, 0x82, 0x81},
        ScanCase{"LaterBulkOutReplacesEarlier", {{kBulk, 0x81}, {kBulk, 0x02}, {kBulk, 0x04}}, std::nullopt,
                 0x04, 0x81, 0},
        ScanCase{"OnlyDeclaredEndpointsAreScanned", {{kBulk, 0x81}, {kBulk, 0x02}}, std::uint8_t{1}, 0, 0x81, 0},
        ScanCase{"FailedPipeQueryEndsTheScan", {{kBulk, 0x81}, {kBulk, 0x02}}, std::uint8_t{4}, 0x02, 0x81,
                 0}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// --- WinUSB: the library cannot be used ------------------------------------------

struct MissingWinUsb {
    const char* name;
    bool emptyFolder; // else the build's WinUSB that lacks WinUsb_QueryPipe
    const char* debugText;
};

void PrintTo(const MissingWinUsb& c, std::ostream* os) { *os << c.name; }

class WithoutWinUsb : public LanebusTest, public testing::WithParamInterface<MissingWinUsb> {};

TEST_P(WithoutWinUsb, ChannelOpensWithoutATransport)
{
    const MissingWinUsb& c = GetParam();
    Box& box = addBox(InterfaceClass::WinUsb, "w0");
    useDllFolder(c.emptyFolder ? busDir() : std::string(LANEBUS_TEST_LIB_DIR) + "/winusb-incomplete");
    ASSERT_EQ(lanebusEnumerate(), 1);

    DebugOutput debug;
    const std::int32_t handle = openRecorded(0);
    ASSERT_EQ(handle, 0);
    EXPECT_EQ(debug.text(), c.debugText);
    EXPECT_EQ(box.device().liveConnections(bus::kDeviceFileName), 0u);

    std::int32_t result = 0;
    EXPECT_EQ(printedBy([&] { result = lanebusWrite(handle, "12345", 5); }),
              "lanebusWrite: length=5, n_written=0\n");
    EXPECT_EQ(result, LANEBUS_EWRITE);
    EXPECT_EQ(printedBy([&] { result = lanebusWrite(handle, "", 0); }), "");
    EXPECT_EQ(result, LANEBUS_OK);

    EXPECT_FALSE(box.send("unheard")) << "no host holds the endpoint";
    EXPECT_EQ(readWaitFrom(handle, 20).result, LANEBUS_ETIMEOUT);
    EXPECT_EQ(readFrom(handle).result, LANEBUS_EEMPTY);
    EXPECT_TRUE(CallbackLog::calls().empty());
    printedBy([&] { EXPECT_EQ(lanebusClose(handle), LANEBUS_OK); });
}

INSTANTIATE_TEST_SUITE_P(
    Lanebus, WithoutWinUsb,
    testing::Values(MissingWinUsb{"LibraryMissing", true,
                                  "LANEBUS: Unable to load winusb.dll\nLANEBUS: Failed to setup WinUSB Driver!\n"},
                    MissingWinUsb{"EntryPointMissing", false, "LANEBUS: Failed to setup WinUSB Driver!\n"}),
    [](const testing::TestParamInfo<MissingWinUsb>& info) { return std::string(info.param.name); });

// --- resources that cannot be had ------------------------------------------------

struct ResourceFault {
    const char* name;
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
    const std::size_t fdsBefore = openFdCount();
    const std::size_t threadsBefore = threadCount();

    c.fault.arm();
    std::int32_t result = 0;
    printedBy([&] { result = lanebusOpen(0, 8); });
    EXPECT_LT(result, 0);
    EXPECT_FALSE(isOpen(0));
    for (const char* socket : c.cls == InterfaceClass::WinUsb
                                  ? std::vector<const char*>{bus::kDeviceFileName, "ep81", "ep02"}
                                  : std::vector<const char*>{bus::kReadPipeName, bus::kWritePipeName})
        EXPECT_TRUE(box.waitForNoConnection(socket)) << socket;
    EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFdCount() << " fds";
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads";

    hooks::reset();
    std::int32_t handle = -1;
    printedBy([&] { handle = lanebusOpen(0, 8); });
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(lanebusWrite(handle, "ok", 2), LANEBUS_OK);
}

const ResourceFault kResourceFaults[] = {
    {"WakeEvent", [] { hooks::failCreateEvent(0); }},
    {"EndedEvent", [] { hooks::failCreateEvent(1); }},
    {"ReaderThread", [] { hooks::failCreateThread(0); }},
};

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

class PriorityRefused : public LanebusTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(PriorityRefused, IsReportedAndTheReaderWorksOn)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    hooks::failSetThreadPriority(0, GetParam());
    std::int32_t handle = -1;
    const std::string printed = printedBy([&] {
        handle = openRecorded(0);
        // Data taken proves the thread is past its priority step.
        ASSERT_TRUE(box.send("data"));
        ASSERT_TRUE(CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, 1));
    });
    char expected[80];
    std::snprintf(expected, sizeof expected, "LaneBus Error: SetThreadPriority() failed, stat=0x%08x\n",
                  static_cast<unsigned>(GetParam()));
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(readFrom(handle).data, bytesOf("data"));
}

INSTANTIATE_TEST_SUITE_P(Lanebus, PriorityRefused, testing::Values(5u, 0xC0000022u));

} // namespace
} // namespace lanebus_test
