// Joining and leaving the bus: what the host finds in the bus folder, and what
// becomes of its connections when the device goes.
#include "host_socket.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"
#include "winport/test_hooks.h"
#include "winport/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace bus = winport::bus;
using simbus::Device;
using simbus::DeviceConfig;
using simbus::InterfaceClass;

namespace {

// Runs simbus::Device through join, leave, release and destruction against temporary bus folders,
// and checks each state by listing folders: the class folder, the hidden name-lock file, the entry
// with its sockets and presence file, and what connected host sockets see. Parameterized suites
// cover the entry layout per interface class and endpoint list, who holds a name, unfit bus
// folders and rejected configs. Plain tests cover what dead devices leave behind, a join race
// driven through the winport beforeTakingPresence hook, long paths, and folders made on demand.
// Tests that touch the disk use their own TempBus or TempDir, and the race test resets the hook it
// sets.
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
    // Any class other than WinUsb maps to the PipeDriver folder.
    return busDir + "/" + (cls == InterfaceClass::WinUsb ? bus::kWinUsbClassFolder : bus::kPipeDriverClassFolder);
}

// One entry layout: the endpoints given to the device and the socket names its entry must then
// hold.
struct LayoutCase {
    const char* label;
    InterfaceClass cls;
    std::vector<simbus::Endpoint> endpoints;
    std::vector<std::string> sockets; // sorted
};

// gtest prints parameters through a PrintTo overload, so failure messages show the label instead
// of the struct's bytes.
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
    // The entry path is fixed when the device is built, before any join, and stays the same after
    // leave.
    EXPECT_EQ(device.devicePath(), folder + "/KOVA40-0001");
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{}); // nothing before join

    device.join();
    EXPECT_TRUE(device.present());
    // The substr drops "busdir/" from the class folder's path, so with bus "/b" and folder "/b/C"
    // the bus folder must list only "C".
    EXPECT_EQ(folderNames(bus.path()), std::vector<std::string>{folder.substr(bus.path().size() + 1)});
    const std::string nameLock = simbus::nameLockFileName("KOVA40-0001");
    EXPECT_EQ(nameLock, ".KOVA40-0001.lock");
    // The listings are compared as sorted, and the lock name starts with '.', so it comes before
    // the entry.
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{nameLock, "KOVA40-0001"})); // no "."-folder left over
    std::vector<std::string> names = c.sockets;
    names.push_back(bus::kPresenceFileName);
    std::sort(names.begin(), names.end());
    // The entry holds one file per expected socket plus the presence file, and nothing else.
    EXPECT_EQ(folderNames(device.devicePath()), names);
    for (const std::string& name : c.sockets)
        EXPECT_TRUE(isSocket(device.devicePath() + "/" + name)) << name;

    device.leave();
    EXPECT_FALSE(device.present());
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{nameLock}) << "away, it keeps its name";
    EXPECT_EQ(device.devicePath(), folder + "/KOVA40-0001");
    // Release gives up the name lock, the last thing the device had in the class folder.
    device.release();
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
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
    // Waiting until the device counts the ep81 connection makes the zero count after leave show
    // that leave dropped it, rather than that it was never counted.
    ASSERT_TRUE(device.waitForConnection("ep81", std::chrono::seconds(5)));

    device.leave();
    for (HostSocket& host : hosts)
        EXPECT_EQ(host.next(), Bytes{}) << "the host must see the device go";
    // The socket file itself is gone after leave, so a new open fails with ENOENT instead of
    // hanging.
    EXPECT_EQ(HostSocket(path + "/ep81").error(), ENOENT);
    EXPECT_EQ(device.liveConnections("ep81"), 0u);
    EXPECT_FALSE(device.sendIn("x", 1));

    // Rejoining rebinds at the same path, and the fresh connection carries data framed with kData.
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
    // The device went out of scope while present, so its destructor both left (ending the host's
    // stream) and let go of the name, since even the lock file is gone.
    EXPECT_EQ(host->next(), Bytes{});
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::PipeDriver)), std::vector<std::string>{});
}

TEST(SimbusMembership, JoinAndLeaveRepeatWhenAlreadyInThatState)
{
    TempBus bus;
    Device device(configFor(InterfaceClass::PipeDriver, bus.path()));
    // Leave without a prior join does nothing, and the second join below adds nothing to the
    // folder.
    device.leave(); // never joined
    device.join();
    device.join();
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::PipeDriver)),
              (std::vector<std::string>{".box0.lock", "box0"}));
    // Connecting after the repeated join shows the entry still serves.
    openGreeted(device.devicePath() + "/PIPE01");
    device.leave();
    device.leave();
    EXPECT_FALSE(device.present());
}

// What becomes of the first device before a second one of its name joins.
struct Holder {
    const char* label;
    // Runs on the first device after its join and before the second device of the same name tries
    // to join.
    void (*then)(Device& first);
    bool refused; // the second join is refused
};

void PrintTo(const Holder& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusName : public testing::TestWithParam<Holder> {};

TEST_P(SimbusName, IsHeldFromTheFirstJoinUntilReleased)
{
    TempBus bus;
    Device first(configFor(InterfaceClass::WinUsb, bus.path()));
    Device second(configFor(InterfaceClass::WinUsb, bus.path()));
    Device otherClass(configFor(InterfaceClass::PipeDriver, bus.path()));
    first.join();
    GetParam().then(first);
    // A device of the same name but another interface class joins, because each class has its own
    // folder and its own locks.
    otherClass.join(); // names are held per interface class
    if (!GetParam().refused) {
        second.join();
        openGreeted(second.devicePath() + "/device");
        return;
    }
    try {
        second.join();
        FAIL() << "the second join must fail";
    } catch (const simbus::NameInUse& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
        // The name stays held while the first device is away, so the error names the first
        // device's path even when no entry exists there.
        EXPECT_EQ(std::string(e.what()),
                  "the name 'box0' is in use on the bus: a live device holds " + first.devicePath());
    }
    EXPECT_FALSE(second.present());
    // An absent first device keeps only its lock file, so the listing shows the second device left
    // nothing behind in either case.
    const std::vector<std::string> entry = first.present() ? std::vector<std::string>{".box0.lock", "box0"}
                                                           : std::vector<std::string>{".box0.lock"};
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::WinUsb)), entry) << "nothing of the second";

    // Join on a present device repeats harmlessly, and on an away one it comes back, so either way
    // the first still serves.
    first.join(); // the first one comes back, or is still there, untouched
    openGreeted(first.devicePath() + "/device");
}

// Only release frees the name: a present or away holder refuses the second join.
INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusName,
    testing::Values(Holder{"WhileTheHolderIsPresent", [](Device&) {}, true},
                    Holder{"WhileTheHolderIsAway", [](Device& first) { first.leave(); }, true},
                    Holder{"NotOnceTheHolderLetsGo", [](Device& first) { first.release(); }, false}),
    [](const testing::TestParamInfo<Holder>& info) { return std::string(info.param.label); });

TEST(SimbusMembership, DestroyingAnAbsentDeviceLetsGoOfItsName)
{
    TempBus bus;
    std::optional<Device> first(std::in_place, configFor(InterfaceClass::PipeDriver, bus.path()));
    first->join();
    first->leave();
    // Destroying a device that is away also removes its lock file, so a new device of that name
    // can join.
    first.reset();
    EXPECT_EQ(folderNames(classFolder(bus.path(), InterfaceClass::PipeDriver)), std::vector<std::string>{});
    Device second(configFor(InterfaceClass::PipeDriver, bus.path()));
    second.join();
    openGreeted(second.devicePath() + "/PIPE00");
}

// A socket file with no one behind it, as a dead device leaves it.
void leaveASocketFile(const std::string& path)
{
    // The path must fit in sun_path together with its terminating null, which memcpy copies.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // Binding creates the socket file. Closing without unlinking leaves the file with no listener
    // behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// What a device process that died on the bus leaves behind: its entry with
// its sockets and a presence file that nobody holds any more.
void leaveADeadEntry(const std::string& entry)
{
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    const int folder = ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // holdPresence returns a descriptor, and closing it right away leaves a presence file that
    // existed but is held by no one.
    ASSERT_EQ(::close(bus::holdPresence(folder)), 0); // held, then let go as at death
    ::close(folder);
    for (const char* name : {"device", "ep81", "ep02"})
        leaveASocketFile(entry + "/" + name);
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
    // The dead entry's sockets and presence file were cleared, and the new entry took its name.
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{".box0.lock", "box0"})) << "the dead one is cleared away";
    HostSocket host = openGreeted(successor.devicePath() + "/device");

    successor.release();
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
}

// Descriptors a test keeps open while a device joins: what a live device holds.
struct Held {
    std::vector<int> fds;
    // Descriptors close only when Held goes out of scope, so holds and flocks taken by the
    // leftovers last for the whole join that follows.
    ~Held()
    {
        for (const int fd : fds)
            ::close(fd);
    }
};

// Something in the class folder other than the joining device's own.
struct Leftover {
    const char* name;
    void (*make)(const std::string& path, Held& held);
    // True when the join must clear this leftover away, false when the join must leave it in
    // place.
    bool removed; // by the join
};

void flockedBy(const std::string& path, Held& held)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // LOCK_NB makes the test fail instead of block if something already holds the lock. The lock
    // lasts while the descriptor stays open in held.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    held.fds.push_back(fd);
}

void madeFolder(const std::string& path)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
}

// Whether a leftover goes depends on what it holds and whether it is held, not only on its name.
// Both .box1-dead01 and .box2-stray1 are made by leaveADeadEntry, but the stray one also holds a
// file no device makes.
const Leftover kLeftovers[] = {
    // Of devices that died while joining or leaving:
    {".box1-dead01", [](const std::string& path, Held&) { leaveADeadEntry(path); }, true},
    {".box1-empty1", [](const std::string& path, Held&) { madeFolder(path); }, true},
    {".box1-maker1",
     [](const std::string& path, Held&) {
         madeFolder(path);
         // An empty presence file under that name is all this folder gets.
         std::ofstream(path + "/.present-new");
     },
     true},
    {".box1-socks1",
     [](const std::string& path, Held&) {
         madeFolder(path);
         leaveASocketFile(path + "/device");
         leaveASocketFile(path + "/ep02");
     },
     true},
    {".box3.lock", [](const std::string& path, Held&) { std::ofstream{path}; }, true},
    // Of live devices, joining or leaving:
    {".box2-held01",
     [](const std::string& path, Held& held) {
         madeFolder(path);
         const int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         held.fds.push_back(bus::holdPresence(folder));
         ::close(folder);
     },
     false},
    {".box2-lockd1",
     [](const std::string& path, Held& held) {
         madeFolder(path);
         flockedBy(path, held);
     },
     false},
    {".box4.lock",
     [](const std::string& path, Held& held) {
         std::ofstream{path};
         flockedBy(path, held);
     },
     false},
    // No device's to remove:
    {".box2-stray1",
     [](const std::string& path, Held&) {
         leaveADeadEntry(path);
         std::ofstream(path + "/notes") << "someone's";
     },
     false},
    {".cache", [](const std::string& path, Held&) { madeFolder(path); }, false},
    {".box5.lock", [](const std::string& path, Held&) { madeFolder(path); }, false},
};

TEST(SimbusMembership, JoinClearsWhatDeadDevicesLeftAndNothingElse)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Held is declared before the device, so the device is destroyed first and the holds last
    // through its whole life.
    Held held;
    for (const Leftover& c : kLeftovers)
        c.make(folder + "/" + c.name, held);

    Device device(configFor(InterfaceClass::WinUsb, bus.path()));
    device.join();
    std::vector<std::string> expected{".box0.lock", "box0"};
    for (const Leftover& c : kLeftovers) {
        if (!c.removed)
            expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderNames(folder), expected);
    // The join must not delete files from inside a folder it leaves in place.
    EXPECT_EQ(folderNames(folder + "/.box2-stray1"), std::vector<std::string>{"notes"}) << "only what a device makes goes";
}

// Two devices of one name meet at a dead entry of that name: the second one
// holds the name and has opened the dead entry's presence file when the first
// one tries to join. The first is refused; the second takes the dead entry's
// place.
TEST(SimbusMembership, OfTwoTakingOverOneDeadEntryOnlyOneWins)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    leaveADeadEntry(folder + "/box0");

    Device first(configFor(InterfaceClass::WinUsb, bus.path()));
    Device second(configFor(InterfaceClass::WinUsb, bus.path()));
    bool firstRefused = false;
    // The hook runs inside second.join, after the second device holds the name and before it takes
    // the presence file of the dead entry. The first device's join made from there must meet the
    // held name and throw NameInUse.
    winport::testhooks::beforeTakingPresence([&] {
        try {
            first.join();
        } catch (const simbus::NameInUse&) {
            firstRefused = true;
        }
    });
    second.join();
    // Reset so that the hook does not fire in later joins.
    winport::testhooks::reset();
    EXPECT_TRUE(firstRefused) << "the second one never met the dead entry, or the first one joined";
    EXPECT_FALSE(first.present());
    EXPECT_TRUE(second.present());
    // Only the winner's lock and entry remain: the dead entry was taken over, not duplicated.
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{".box0.lock", "box0"}));
    HostSocket host = openGreeted(second.devicePath() + "/device");
    EXPECT_TRUE(host.connected());
}

TEST(SimbusMembership, JoinLeavesAnEntryThatNoDeviceMadeAndSaysSo)
{
    TempBus bus;
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    const std::string entry = folder + "/box0";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    // An entry with a file but no presence file looks like no device's work, so join must not
    // clear it.
    std::ofstream(entry + "/notes") << "someone's";

    Device device(configFor(InterfaceClass::WinUsb, bus.path()));
    try {
        device.join();
        FAIL() << "join must not take a folder that no device made";
    } catch (const simbus::NameInUse& e) {
        FAIL() << "no live device holds it: " << e.what();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
        // The error must name the entry that blocks the join.
        EXPECT_NE(std::string(e.what()).find(entry), std::string::npos) << e.what();
    }
    EXPECT_EQ(folderNames(entry), std::vector<std::string>{"notes"});
    // Join must remove any hidden working folder it made before failing.
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"box0"}) << "no hidden folder left over";
}

struct RefusedFolder {
    const char* label;
    // When set, the case runs only as root, since only root can chown a folder to another user.
    bool needsRoot;
    // Makes an unfit bus folder inside `work` and returns its path.
    std::function<std::string(const std::string& work)> make;
    // The text that must follow "refused: " in the error.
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
    // A fresh work folder per case, so every case can make its own "target".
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
    // Every case's real folder is work/target, including the symlink cases whose link points
    // there, so this checks that nothing was made in it.
    EXPECT_EQ(folderNames(work.path() + "/target"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusBusFolder,
    testing::Values(
        RefusedFolder{"AnotherUsers", true,
                      [](const std::string& work) {
                          const std::string folder = work + "/target";
                          EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                          // Give the folder to uid and gid 65534, so its owner is not the root
                          // user running the test.
                          EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                          return folder;
                      },
                      "it belongs to uid 65534, not to this user (uid 0)"},
        RefusedFolder{"WritableByOthers", false,
                      [](const std::string& work) {
                          const std::string folder = work + "/target";
                          EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                          // Mode 0702 sets the others-write bit, and the error must print that
                          // mode.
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
                          // With a trailing slash, path lookup follows the link to target, yet
                          // join must still see and refuse the link.
                          return work + "/link/";
                      },
                      "it is a symbolic link"}),
    [](const testing::TestParamInfo<RefusedFolder>& info) { return std::string(info.param.label); });

std::wstring windowsPath(const std::string& path)
{
    // Converts byte by byte, swapping each '/' for '\\' and widening each char as it is, so "/b/x"
    // becomes L"\\b\\x". Only ASCII paths come out right.
    std::wstring wide;
    for (const char c : path)
        wide += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return wide;
}

// The sockets are bound and reached through the folders' descriptors, so the
// path of the bus folder is not bound by the size of a socket address.
TEST(SimbusMembership, ABusFolderWithALongPathIsJoinedAndServed)
{
    TempBus bus;
    // Pads with 'd' up to 200 characters in all: a 20-character bus path gets 179 of them, and 20
    // + 1 + 179 = 200, well past what sun_path holds. The bus path must be shorter than 199
    // characters.
    const std::string deep = bus.path() + "/" + std::string(200 - bus.path().size() - 1, 'd');
    ASSERT_EQ(deep.size(), 200u);
    // The host side finds the bus through this variable, so it must point at the same deep folder
    // as the device.
    const ScopedEnv hostSide("WINPORT_BUS_DIR", deep);
    Device device(configFor(InterfaceClass::PipeDriver, deep));
    std::mutex mu;
    Bytes written;
    // The handler runs outside the test thread, so `written` is shared under mu. It accepts every
    // byte it is given.
    device.setOutHandler([&](std::uint8_t, const std::uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mu);
        written.assign(data, data + size);
        return simbus::OutReply::accept(static_cast<std::uint32_t>(size));
    });
    device.join();

    const auto open = [&](const char* pipe) {
        return CreateFileW(windowsPath(device.devicePath() + "/" + pipe).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    const HANDLE out = open(bus::kWritePipeName);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(out, "abc", 3, &count, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(count, 3u);
    {
        std::lock_guard<std::mutex> lock(mu);
        // Checked after WriteFile returned, by which time the handler has run.
        EXPECT_EQ(written, (Bytes{'a', 'b', 'c'}));
    }
    const HANDLE in = open(bus::kReadPipeName);
    ASSERT_NE(in, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    // sendIn fails while no host is connected, so the test waits for the read pipe's connection
    // first.
    ASSERT_TRUE(device.waitForConnection(bus::kReadPipeName, std::chrono::seconds(5)));
    ASSERT_TRUE(device.sendIn("xyz", 3));
    char buffer[64] = {};
    EXPECT_TRUE(ReadFile(in, buffer, sizeof buffer, &count, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "xyz");
    CloseHandle(in);
    CloseHandle(out);
}

TEST(SimbusMembership, TheLongestNameJoinsAndLeaves)
{
    TempBus bus;
    const std::string name(simbus::kMaxEntryNameLength, 'n');
    Device device(configFor(InterfaceClass::WinUsb, bus.path(), name));
    device.join();
    const std::string folder = classFolder(bus.path(), InterfaceClass::WinUsb);
    // The lock file name is longer than the entry's by a leading '.' and ".lock", and it still
    // fits.
    EXPECT_EQ(folderNames(folder), (std::vector<std::string>{"." + name + ".lock", name}));
    EXPECT_TRUE(isSocket(device.devicePath() + "/ep81"));
    device.release();
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{});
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
        // The mask keeps the permission, setuid, setgid and sticky bits, so each made folder must
        // be exactly 0700. lstat would not follow a link put there instead.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
}

std::vector<simbus::Endpoint> everyAddress()
{
    std::vector<simbus::Endpoint> all;
    // One endpoint for each of the 256 byte values, more than a device takes.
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
    // The config is checked in the constructor, so the nonexistent bus folder is never touched.
    DeviceConfig config = configFor(InterfaceClass::WinUsb, "/nonexistent", GetParam().entryName);
    config.endpoints = GetParam().endpoints;
    EXPECT_THROW(Device{config}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusBadConfig,
    testing::Values(BadConfig{"EmptyName", "", {{2, 0x81}}}, BadConfig{"HiddenName", ".box", {{2, 0x81}}},
                    BadConfig{"NameWithSlash", "a/b", {{2, 0x81}}},
                    BadConfig{"NameTooLongForItsHiddenFolders", std::string(simbus::kMaxEntryNameLength + 1, 'n'),
                              {{2, 0x81}}},
                    BadConfig{"EndpointTwice", "box", {{2, 0x81}, {2, 0x02}, {3, 0x81}}},
                    BadConfig{"TooManyEndpoints", "box", everyAddress()}),
    [](const testing::TestParamInfo<BadConfig>& info) { return info.param.label; });

TEST(SimbusMembership, UnknownSocketNamesAreRejected)
{
    Device device(configFor(InterfaceClass::PipeDriver, "/nonexistent"));
    // A PipeDriver device with the default endpoints has neither WinUsb's names nor PIPE02. The
    // zero timeout shows the throw comes from the name check, not from waiting.
    EXPECT_THROW(device.refuseOpen("device", 5), std::invalid_argument);
    EXPECT_THROW(device.liveConnections("ep81"), std::invalid_argument);
    EXPECT_THROW(device.waitForConnection("PIPE02", std::chrono::milliseconds(0)), std::invalid_argument);
}

} // namespace
