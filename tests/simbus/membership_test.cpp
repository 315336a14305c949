// Joining and leaving the bus: what the host finds in the bus folder, and what
// becomes of its connections when the device goes.
#include "host_socket.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace bus = winport::bus;
using simbus::Device;
using simbus::DeviceConfig;
using simbus::InterfaceClass;

namespace {

DeviceConfig configFor(InterfaceClass cls, const std::string& busDir, const std::string& name = "box0")
{
    DeviceConfig config;
    config.interfaceClass = cls;
    config.entryName = name;
    config.busDir = busDir;
    return config;
}

std::string classFolder(const std::string& busDir, InterfaceClass cls)
{
    return busDir + "/" + (cls == InterfaceClass::WinUsb ? bus::kWinUsbClassFolder : bus::kPipeDriverClassFolder);
}

// Connects and expects the device's greeting.
HostSocket openGreeted(const std::string& path)
{
    HostSocket host(path);
    EXPECT_TRUE(host.connected()) << path << ": errno " << host.error();
    EXPECT_EQ(host.next(), Bytes{bus::kHello}) << path;
    return host;
}

struct LayoutCase {
    const char* label;
    InterfaceClass cls;
    std::vector<simbus::Endpoint> endpoints;
    std::vector<std::string> sockets; // sorted
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.label;
}

class EntryLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(EntryLayout, JoinShowsExactlyTheEntryAndLeaveTakesItAllAway)
{
    const LayoutCase& c = GetParam();
    TempBus bus;
    DeviceConfig config = configFor(c.cls, bus.path(), "KOVA40-0001");
    config.endpoints = c.endpoints;
    Device device(config);
    const std::string folder = classFolder(bus.path(), c.cls);
    EXPECT_EQ(device.devicePath(), folder + "/KOVA40-0001");
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{}); // nothing before join

    device.join();
    EXPECT_TRUE(device.present());
    EXPECT_EQ(folderNames(bus.path()), std::vector<std::string>{folder.substr(bus.path().size() + 1)});
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"KOVA40-0001"}); // no "."-folder left over
    EXPECT_EQ(folderNames(device.devicePath()), c.sockets);
    for (const std::string& name : c.sockets)
        EXPECT_TRUE(isSocket(device.devicePath() + "/" + name)) << name;

    device.leave();
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
    EXPECT_EQ(device.devicePath(), folder + "/KOVA40-0001");
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, EntryLayout,
    testing::Values(
        LayoutCase{"PipeDriver", InterfaceClass::PipeDriver, {{2, 0x81}, {2, 0x02}}, {"PIPE00", "PIPE01"}},
        LayoutCase{"WinUsbDefault", InterfaceClass::WinUsb, {{2, 0x81}, {2, 0x02}}, {"device", "ep02", "ep81"}},
        LayoutCase{"WinUsbThreePipes", InterfaceClass::WinUsb, {{3, 0x83}, {2, 0x81}, {2, 0x02}},
                   {"device", "ep02", "ep81", "ep83"}},
        LayoutCase{"WinUsbNoPipes", InterfaceClass::WinUsb, {}, {"device"}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

TEST(SimbusMembership, LeaveBreaksEveryConnectionAndRejoinServesAfresh)
{
    TempBus bus;
    Device device(configFor(InterfaceClass::WinUsb, bus.path()));
    device.join();
    const std::string path = device.devicePath();
    std::vector<HostSocket> hosts;
    for (const char* name : {"device", "ep81", "ep02"})
        hosts.push_back(openGreeted(path + "/" + name));
    ASSERT_TRUE(device.waitForConnection("ep81", std::chrono::seconds(5)));

    device.leave();
    for (HostSocket& host : hosts)
        EXPECT_EQ(host.next(), Bytes{}) << "the host must see the device go";
    EXPECT_EQ(HostSocket(path + "/ep81").error(), ENOENT);
    EXPECT_EQ(device.liveConnections("ep81"), 0u);
    EXPECT_FALSE(device.sendIn("x", 1));

    device.join();
    EXPECT_TRUE(device.present());
    HostSocket again = openGreeted(path + "/ep81");
    ASSERT_TRUE(device.waitForConnection("ep81", std::chrono::seconds(5)));
    EXPECT_TRUE(device.sendIn("x", 1));
    EXPECT_EQ(again.next(), (Bytes{bus::kData, 'x'}));
}

TEST(SimbusMembership, DestroyingThePresentDeviceLeaves)
{
    TempBus bus;
    std::optional<HostSocket> host;
    {
        Device device(configFor(InterfaceClass::PipeDriver, bus.path()));
        device.join();
        host.emplace(openGreeted(device.devicePath() + "/PIPE00"));
    }
    EXPECT_EQ(host->next(), Bytes{});
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::PipeDriver)), std::vector<std::string>{});
}

TEST(SimbusMembership, JoinAndLeaveRepeatWhenAlreadyInThatState)
{
    TempBus bus;
    Device device(configFor(InterfaceClass::PipeDriver, bus.path()));
    device.leave(); // never joined
    device.join();
    device.join();
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::PipeDriver)), std::vector<std::string>{"box0"});
    openGreeted(device.devicePath() + "/PIPE01");
    device.leave();
    device.leave();
    EXPECT_FALSE(device.present());
}

TEST(SimbusMembership, JoinRefusesANameThatIsTaken)
{
    TempBus bus;
    Device first(configFor(InterfaceClass::WinUsb, bus.path()));
    Device second(configFor(InterfaceClass::WinUsb, bus.path()));
    first.join();
    try {
        second.join();
        FAIL() << "the second join must fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST) << e.what();
    }
    EXPECT_FALSE(second.present());
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::WinUsb)), std::vector<std::string>{"box0"});
    openGreeted(first.devicePath() + "/device"); // the first one is untouched

    first.leave();
    second.join();
    openGreeted(second.devicePath() + "/device");
}

TEST(SimbusMembership, JoinRefusesSocketPathsThatDoNotFit)
{
    TempBus bus;
    const std::string deep = bus.path() + "/" + std::string(60, 'd');
    Device device(configFor(InterfaceClass::WinUsb, deep));
    try {
        device.join();
        FAIL() << "join must fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG) << e.what();
    }
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(classFolder(deep, InterfaceClass::WinUsb)), std::vector<std::string>{});
}

TEST(SimbusMembership, JoinMakesMissingBusFolders)
{
    TempBus bus;
    const std::string nested = bus.path() + "/a/b";
    Device device(configFor(InterfaceClass::PipeDriver, nested));
    device.join();
    openGreeted(device.devicePath() + "/PIPE00");
}

std::vector<simbus::Endpoint> everyAddress()
{
    std::vector<simbus::Endpoint> all;
    for (int address = 0; address < 256; ++address)
        all.push_back({2, static_cast<std::uint8_t>(address)});
    return all;
}

struct BadConfig {
    const char* label;
    std::string entryName;
    std::vector<simbus::Endpoint> endpoints;
};

void PrintTo(const BadConfig& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusBadConfig : public testing::TestWithParam<BadConfig> {};

TEST_P(SimbusBadConfig, IsRejectedWhenMade)
{
    DeviceConfig config = configFor(InterfaceClass::WinUsb, "/nonexistent", GetParam().entryName);
    config.endpoints = GetParam().endpoints;
    EXPECT_THROW(Device{config}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusBadConfig,
    testing::Values(BadConfig{"EmptyName", "", {{2, 0x81}}}, BadConfig{"HiddenName", ".box", {{2, 0x81}}},
                    BadConfig{"NameWithSlash", "a/b", {{2, 0x81}}},
                    BadConfig{"EndpointTwice", "box", {{2, 0x81}, {2, 0x02}, {3, 0x81}}},
                    BadConfig{"TooManyEndpoints", "box", everyAddress()}),
    [](const testing::TestParamInfo<BadConfig>& info) { return info.param.label; });

TEST(SimbusMembership, UnknownSocketNamesAreRejected)
{
    Device device(configFor(InterfaceClass::PipeDriver, "/nonexistent"));
    EXPECT_THROW(device.refuseOpen("device", 5), std::invalid_argument);
    EXPECT_THROW(device.liveConnections("ep81"), std::invalid_argument);
    EXPECT_THROW(device.waitForConnection("PIPE02", std::chrono::milliseconds(0)), std::invalid_argument);
}

} // namespace
