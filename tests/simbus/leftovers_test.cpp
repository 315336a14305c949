// What a device leaves in its class folder when its process dies at any
// moment of joining or leaving, and that the next join clears it away, but
// never what a live device is still making or emptying.
#include "host_socket.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bus = winport::bus;
using simbus::Device;
using simbus::DeviceConfig;
using simbus::InterfaceClass;
using simbus::MembershipStep;

namespace {

const char* stepName(MembershipStep step)
{
    switch (step) {
    case MembershipStep::NameFileOpened: return "NameFileOpened";
    case MembershipStep::NameHeld: return "NameHeld";
    case MembershipStep::FolderMade: return "FolderMade";
    case MembershipStep::FolderLocked: return "FolderLocked";
    case MembershipStep::PresenceHeld: return "PresenceHeld";
    case MembershipStep::SocketsBound: return "SocketsBound";
    case MembershipStep::DeadEntryLocked: return "DeadEntryLocked";
    case MembershipStep::DeadEntryMoved: return "DeadEntryMoved";
    case MembershipStep::DeadEntryCleared: return "DeadEntryCleared";
    case MembershipStep::EntryPlaced: return "EntryPlaced";
    case MembershipStep::EntryHidden: return "EntryHidden";
    case MembershipStep::SocketsRemoved: return "SocketsRemoved";
    case MembershipStep::PresenceRemoved: return "PresenceRemoved";
    case MembershipStep::EntryRemoved: return "EntryRemoved";
    case MembershipStep::NameReleased: return "NameReleased";
    }
    return "?";
}

constexpr MembershipStep kAllSteps[] = {
    MembershipStep::NameFileOpened,  MembershipStep::NameHeld,        MembershipStep::FolderMade,
    MembershipStep::FolderLocked,    MembershipStep::PresenceHeld,    MembershipStep::SocketsBound,
    MembershipStep::DeadEntryLocked, MembershipStep::DeadEntryMoved,  MembershipStep::DeadEntryCleared,
    MembershipStep::EntryPlaced,     MembershipStep::EntryHidden,     MembershipStep::SocketsRemoved,
    MembershipStep::PresenceRemoved, MembershipStep::EntryRemoved,    MembershipStep::NameReleased,
};

DeviceConfig configFor(const std::string& busDir, const std::string& name)
{
    DeviceConfig config;
    config.interfaceClass = InterfaceClass::WinUsb;
    config.entryName = name;
    config.busDir = busDir;
    return config;
}

std::string classFolderOf(const std::string& busDir)
{
    return busDir + "/" + bus::kWinUsbClassFolder;
}

std::vector<std::string> hiddenNames(const std::string& folder)
{
    std::vector<std::string> names = folderNames(folder);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; }),
                names.end());
    return names;
}

// What a device process that died on the bus leaves: its entry, with a
// presence file that nobody holds. Made by a device killed while present.
void leaveADeadEntry(const std::string& busDir, const std::string& name);

// The hidden folders of the entry `name`, made for it, for its leaving, or
// as the grave of a dead entry of its name.
std::set<std::string> hiddenFoldersOf(const std::string& classFolder, const std::string& name)
{
    std::set<std::string> folders;
    for (const std::string& n : hiddenNames(classFolder))
        if (n.rfind("." + name + "-", 0) == 0)
            folders.insert(n);
    return folders;
}

struct Life {
    const char* label;
    bool deadEntryFirst; // a dead device's entry of the same name is on the bus
    bool leaves;         // the device leaves after joining
    // Done in the dying process just before it dies at `step`.
    void (*beforeDying)(MembershipStep step, const std::string& classFolder);
};

// Forks a process whose device lives `life` on `busDir` under the name box0,
// killed (SIGKILL) right after its `killAt`-th step. The step it died at, or
// nullopt when it lived through fewer steps and ended by itself.
std::optional<MembershipStep> liveAndDieAt(const Life& life, const std::string& busDir, int killAt)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        int steps = 0;
        DeviceConfig config = configFor(busDir, "box0");
        config.afterStep = [&](MembershipStep step) {
            if (++steps < killAt)
                return;
            if (life.beforeDying)
                life.beforeDying(step, classFolderOf(busDir));
            if (::write(report[1], &step, sizeof step) != sizeof step)
                ::_exit(3);
            ::raise(SIGKILL);
        };
        try {
            Device device(config);
            device.join();
            if (life.leaves)
                device.leave();
        } catch (const std::exception&) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    MembershipStep step{};
    const ssize_t got = pid < 0 ? -1 : ::read(report[0], &step, sizeof step);
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "no process to kill";
        return std::nullopt;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && got == sizeof step)
        return step;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << life.label << ": the process failed on its own before step " << killAt;
    return std::nullopt;
}

void leaveADeadEntry(const std::string& busDir, const std::string& name)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        DeviceConfig config = configFor(busDir, name);
        config.afterStep = [](MembershipStep step) {
            if (step == MembershipStep::EntryPlaced)
                ::raise(SIGKILL);
        };
        try {
            Device(config).join();
        } catch (const std::exception&) {
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the device did not die on the bus";
}

// Killed while making its presence file: only ".present-new" in its folder.
void presenceInTheMaking(MembershipStep step, const std::string& classFolder)
{
    if (step != MembershipStep::FolderLocked)
        return;
    for (const std::string& folder : hiddenFoldersOf(classFolder, "box0"))
        std::ofstream(classFolder + "/" + folder + "/.present-new");
}

const Life kLives[] = {
    {"JoiningAndLeaving", false, true, nullptr},
    {"TakingTheDeadOnesPlace", true, true, nullptr},
    {"MakingThePresenceFile", false, false, presenceInTheMaking},
};

TEST(SimbusLeftovers, OfADeviceKilledAtAnyStepAreClearedByTheNextJoin)
{
    std::set<MembershipStep> killedAt;
    for (const Life& life : kLives) {
        for (int killAt = 1;; ++killAt) {
            TempBus tempBus;
            const std::string folder = classFolderOf(tempBus.path());
            if (life.deadEntryFirst)
                leaveADeadEntry(tempBus.path(), "box0");
            const std::optional<MembershipStep> step = liveAndDieAt(life, tempBus.path(), killAt);
            if (!step)
                break;
            killedAt.insert(*step);
            const std::string where = std::string(life.label) + ", killed after step " + std::to_string(killAt) +
                                      " (" + stepName(*step) + ")";
            {
                Device other(configFor(tempBus.path(), "other"));
                other.join();
                EXPECT_EQ(hiddenNames(folder), std::vector<std::string>{".other.lock"}) << where;
                Device successor(configFor(tempBus.path(), "box0"));
                successor.join(); // the dead one's name is free
                EXPECT_EQ(folderNames(folder),
                          (std::vector<std::string>{".box0.lock", ".other.lock", "box0", "other"}))
                    << where;
                openGreeted(successor.devicePath() + "/device");
            }
            EXPECT_EQ(folderNames(folder), std::vector<std::string>{}) << where;
        }
    }
    for (const MembershipStep step : kAllSteps)
        EXPECT_EQ(killedAt.count(step), 1u) << "never killed after " << stepName(step);
}

// Where a live device (box "maker") is held still while another one joins.
struct Pause {
    const char* label;
    MembershipStep step;
    int occurrence; // of that step
    bool deadEntryFirst;
    bool leaves;
};

void PrintTo(const Pause& c, std::ostream* os)
{
    *os << c.label;
}

class SimbusLiveMaker : public testing::TestWithParam<Pause> {};

TEST_P(SimbusLiveMaker, KeepsItsFoldersWhileAnotherDeviceJoins)
{
    const Pause& pause = GetParam();
    TempBus tempBus;
    const std::string folder = classFolderOf(tempBus.path());
    if (pause.deadEntryFirst)
        leaveADeadEntry(tempBus.path(), "maker");

    std::mutex mu;
    std::condition_variable changed;
    bool paused = false;
    bool resume = false;
    int seen = 0;
    DeviceConfig config = configFor(tempBus.path(), "maker");
    config.afterStep = [&](MembershipStep step) {
        if (step != pause.step || ++seen != pause.occurrence)
            return;
        std::unique_lock<std::mutex> lock(mu);
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return resume; });
    };
    Device maker(config);
    std::exception_ptr failure;
    std::thread life([&] {
        try {
            maker.join();
            if (pause.leaves)
                maker.leave();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mu);
        paused = true; // also when it never got there
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return paused; });
    }
    const std::set<std::string> making = hiddenFoldersOf(folder, "maker");
    EXPECT_FALSE(making.empty()) << "paused with no hidden folder";
    {
        Device other(configFor(tempBus.path(), "other"));
        other.join();
        EXPECT_EQ(hiddenFoldersOf(folder, "maker"), making);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        resume = true;
    }
    changed.notify_all();
    life.join();
    ASSERT_FALSE(failure) << "the live device failed";
    if (pause.leaves) {
        EXPECT_EQ(folderNames(folder), std::vector<std::string>{".maker.lock"});
    } else {
        EXPECT_EQ(folderNames(folder), (std::vector<std::string>{".maker.lock", "maker"}));
        openGreeted(maker.devicePath() + "/device");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Simbus, SimbusLiveMaker,
    testing::Values(Pause{"EntryFolderLocked", MembershipStep::FolderLocked, 1, false, false},
                    Pause{"PresenceHeld", MembershipStep::PresenceHeld, 1, false, false},
                    Pause{"SocketsBound", MembershipStep::SocketsBound, 1, false, false},
                    Pause{"GraveLocked", MembershipStep::FolderLocked, 2, true, false},
                    Pause{"DeadEntryMoved", MembershipStep::DeadEntryMoved, 1, true, false},
                    Pause{"DeadEntryCleared", MembershipStep::DeadEntryCleared, 1, true, false},
                    Pause{"LeavingFolderLocked", MembershipStep::FolderLocked, 2, false, true},
                    Pause{"EntryHidden", MembershipStep::EntryHidden, 1, false, true},
                    Pause{"SocketsRemoved", MembershipStep::SocketsRemoved, 1, false, true},
                    Pause{"PresenceRemoved", MembershipStep::PresenceRemoved, 1, false, true}),
    [](const testing::TestParamInfo<Pause>& info) { return std::string(info.param.label); });

} // namespace
