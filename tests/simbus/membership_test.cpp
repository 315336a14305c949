// Joining and leaving the bus: what the host finds in the bus folder, and what
// becomes of its connections when the device goes.
#include "host_socket.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
    std::vector<std::string> names = c.sockets;
    names.push_back(bus::kPresenceFileName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folderNames(device.devicePath()), names);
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

TEST(SimbusMembership, JoinRefusesANameThatALiveDeviceHolds)
{
    TempBus bus;
    Device first(configFor(InterfaceClass::WinUsb, bus.path()));
    Device second(configFor(InterfaceClass::WinUsb, bus.path()));
    first.join();
    try {
        second.join();
        FAIL() << "the second join must fail";
    } catch (const simbus::NameInUse& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
        EXPECT_EQ(std::string(e.what()),
                  "the name 'box0' is in use on the bus: a live device holds " + first.devicePath());
    }
    EXPECT_FALSE(second.present());
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::WinUsb)), std::vector<std::string>{"box0"});
    openGreeted(first.devicePath() + "/device"); // the first one is untouched

    first.leave();
    second.join();
    openGreeted(second.devicePath() + "/device");
}

// What a device process that died on the bus leaves behind: its entry with
// its sockets and a presence file that nobody holds any more.
void leaveADeadEntry(const std::string& entry)
{
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    const int folder = ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::close(bus::holdPresence(folder)), 0); // held, then let go as at death
    ::close(folder);
    for (const char* name : {"device", "ep81", "ep02"}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = entry + "/" + name;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // its socket file stays, with no one behind it
    }
}

TEST(SimbusMembership, JoinTakesThePlaceOfADeadDevicesEntry)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    leaveADeadEntry(folder + "/box0");

    Device successor(configFor(InterfaceClass::WinUsb, bus.path()));
    successor.join();
    EXPECT_TRUE(successor.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"box0"}) << "the dead one is cleared away";
    HostSocket host = openGreeted(successor.devicePath() + "/device");

    successor.leave();
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
}

TEST(SimbusMembership, JoinClearsTheHiddenFoldersOfDevicesKilledWhileJoining)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Killed after its presence file was in place: nobody holds it now.
    leaveADeadEntry(folder + "/.box7-dead01");
    // Still joining: one holds its presence, one has not taken it yet.
    const std::string holding = folder + "/.box8-live01";
    ASSERT_EQ(::mkdir(holding.c_str(), 0700), 0);
    const int holdingFolder = ::open(holding.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int presence = bus::holdPresence(holdingFolder);
    ::close(holdingFolder);
    ASSERT_GE(presence, 0);
    const std::string starting = folder + "/.box9-new001";
    ASSERT_EQ(::mkdir(starting.c_str(), 0700), 0);

    Device device(configFor(InterfaceClass::WinUsb, bus.path()));
    device.join();
    std::vector<std::string> names = folderNames(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".box8-live01", ".box9-new001", "box0"}));
    ::close(presence);
}

// Two devices take over the same dead entry at once. The second has opened the
// dead entry's presence file when the first takes the entry over; once the
// first has let go of the dead lock, the second gets it too, on a file that is
// no longer the entry's. It must see that and be refused, not move the first
// one's live entry away.
TEST(SimbusMembership, OfTwoTakingOverOneDeadEntryOnlyOneWins)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    leaveADeadEntry(folder + "/box0");

    Device first(configFor(InterfaceClass::WinUsb, bus.path()));
    Device second(configFor(InterfaceClass::WinUsb, bus.path()));
    bool firstJoined = false;
    winport::testhooks::beforeTakingPresence([&] {
        first.join();
        firstJoined = true;
    });
    try {
        second.join();
        ADD_FAILURE() << "the second join must fail";
    } catch (const simbus::NameInUse& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the name 'box0' is in use on the bus: a live device holds " + first.devicePath());
    }
    winport::testhooks::reset();
    ASSERT_TRUE(firstJoined) << "the second one never met the dead entry";
    EXPECT_TRUE(first.present());
    EXPECT_FALSE(second.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"box0"});
    HostSocket host = openGreeted(first.devicePath() + "/device");
    EXPECT_TRUE(host.connected());
}

TEST(SimbusMembership, JoinLeavesAnEntryThatNoDeviceMadeAndSaysSo)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    const std::string entry = folder + "/box0";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    std::ofstream(entry + "/notes") << "someone's";

    Device device(configFor(InterfaceClass::WinUsb, bus.path()));
    try {
        device.join();
        FAIL() << "join must not take a folder that no device made";
    } catch (const simbus::NameInUse& e) {
        FAIL() << "no live device holds it: " << e.what();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
        EXPECT_NE(std::string(e.what()).find(entry), std::string::npos) << e.what();
    }
    EXPECT_EQ(folderNames(entry), std::vector<std::string>{"notes"});
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"box0"}) << "no hidden folder left over";
}

struct RefusedFolder {
    const char* label;
    bool needsRoot;
    // Makes an unfit bus folder inside `work` and returns its path.
    std::function<std::string(const std::string& work)> make;
    const char* reason;
};

void PrintTo(const RefusedFolder& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusBusFolder : public testing::TestWithParam<RefusedFolder> {};

TEST_P(SimbusBusFolder, JoinRefusesItNamingTheFolderAndMakesNothingInIt)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    TempDir work("kbf");
    const std::string folder = GetParam().make(work.path());
    Device device(configFor(InterfaceClass::WinUsb, folder));
    try {
        device.join();
        FAIL() << "joined an unfit bus folder";
    } catch (const simbus::BusFolderRefused& e) {
        EXPECT_EQ(std::string(e.what()), "bus folder " + folder + " refused: " + GetParam().reason);
    }
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(work.path() + "/target"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusBusFolder,
    testing::Values(
        RefusedFolder{"AnotherUsers", true,
                      [](const std::string& work) {
                          const std::string folder = work + "/target";
                          EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                          EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                          return folder;
                      },
                      "it belongs to uid 65534, not to this user (uid 0)"},
        RefusedFolder{"WritableByOthers", false,
                      [](const std::string& work) {
                          const std::string folder = work + "/target";
                          EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                          EXPECT_EQ(::chmod(folder.c_str(), 0702), 0);
                          return folder;
                      },
                      "others may write to it (mode 0702)"},
        RefusedFolder{"ASymbolicLink", false,
                      [](const std::string& work) {
                          const std::string target = work + "/target";
                          EXPECT_EQ(::mkdir(target.c_str(), 0700), 0);
                          EXPECT_EQ(::symlink(target.c_str(), (work + "/link").c_str()), 0);
                          return work + "/link";
                      },
                      "it is a symbolic link"},
        RefusedFolder{"ASymbolicLinkWrittenWithATrailingSlash", false,
                      [](const std::string& work) {
                          const std::string target = work + "/target";
                          EXPECT_EQ(::mkdir(target.c_str(), 0700), 0);
                          EXPECT_EQ(::symlink(target.c_str(), (work + "/link").c_str()), 0);
                          return work + "/link/";
                      },
                      "it is a symbolic link"}),
    [](const testing::TestParamInfo<RefusedFolder>& info) { return std::string(info.param.label); });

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

TEST(SimbusMembership, JoinMakesMissingBusFoldersForThisUserAlone)
{
    TempBus bus;
    const std::string nested = bus.path() + "/a/b";
    Device device(configFor(InterfaceClass::PipeDriver, nested));
    device.join();
    openGreeted(device.devicePath() + "/PIPE00");
    for (const std::string& made : {bus.path() + "/a", nested, classFolder(nested, InterfaceClass::PipeDriver)}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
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
