// What a device leaves in its class folder when its process dies at any
// moment of joining or leaving, and that the next join clears it away, but
// never what a live device is still making or emptying.
#include "host_socket.h"
#include "membership_steps.h"
#include "spawn_arguments.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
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
using simbustest::stepName;

// Passed to posix_spawn so the dying device gets the test's environment.
extern char** environ;

namespace {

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
    // Filenames are never empty, so n[0] is always a real character.
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; }),
                names.end());
    return names;
}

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

// Runs simbus_dying_device with `arguments` after the bus folder; the name
// of the step it was killed after, or nullopt when it lived through.
std::optional<std::string> dieAt(const std::string& busDir, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{busDir};
    all.insert(all.end(), arguments.begin(), arguments.end());
    SpawnArguments args(SIMBUS_DYING_DEVICE, all);
    int output[2];
    // Both ends are close-on-exec. dup2 onto fd 1 clears that flag, so the child keeps only its
    // stdout.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, SIMBUS_DYING_DEVICE, &actions, nullptr, args.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string said;
    char buffer[64];
    // Reads until end of file and retries on EINTR; if the spawn failed, nothing is read.
    for (ssize_t n; error == 0 && (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            said.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(output[0]);
    int status = 0;
    if (error != 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "the dying device did not run";
        return std::nullopt;
    }
    // A SIGKILL after a whole line means the device printed its step and killed itself; the step's
    // name is returned without its newline.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !said.empty() && said.back() == '\n')
        return said.substr(0, said.size() - 1);
    // Otherwise it lived through every step and must have exited 0. The nullopt this returns ends
    // the caller's kill loop.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the dying device failed on its own";
    return std::nullopt;
}

// What a device process that died on the bus leaves: its entry, with a
// presence file that nobody holds.
void leaveADeadEntry(const std::string& busDir, const std::string& name)
{
    // Killing right after EntryPlaced leaves an entry whose presence file nobody holds.
    EXPECT_EQ(dieAt(busDir, {name, stepName(MembershipStep::EntryPlaced)}), stepName(MembershipStep::EntryPlaced));
}

struct Life {
    const char* label;
    bool deadEntryFirst; // a dead device's entry of the same name is on the bus
    std::vector<std::string> options; // simbus_dying_device's <life>
};

const Life kLives[] = {
    {"JoiningAndLeaving", false, {"leave"}},
    {"TakingTheDeadOnesPlace", true, {"leave"}},
    {"MakingThePresenceFile", false, {"presence-in-the-making"}},
};

TEST(SimbusLeftovers, OfADeviceKilledAtAnyStepAreClearedByTheNextJoin)
{
    std::set<std::string> killedAt;
    for (const Life& life : kLives) {
        // killAt counts up from 1 on a fresh bus until the device lives through, so each step of
        // each life is a kill point once.
        for (int killAt = 1;; ++killAt) {
            TempBus tempBus;
            const std::string folder = classFolderOf(tempBus.path());
            if (life.deadEntryFirst)
                leaveADeadEntry(tempBus.path(), "box0");
            std::vector<std::string> arguments{"box0", std::to_string(killAt)};
            arguments.insert(arguments.end(), life.options.begin(), life.options.end());
            const std::optional<std::string> step = dieAt(tempBus.path(), arguments);
            if (!step)
                break;
            killedAt.insert(*step);
            const std::string where =
                std::string(life.label) + ", killed after step " + std::to_string(killAt) + " (" + *step + ")";
            {
                // The join of a device of another name must already clear the dead device's
                // leftovers, leaving only its own lock among the hidden names.
                Device other(configFor(tempBus.path(), "other"));
                other.join();
                EXPECT_EQ(hiddenNames(folder), std::vector<std::string>{".other.lock"}) << where;
                Device successor(configFor(tempBus.path(), "box0"));
                successor.join(); // the dead one's name is free
                // The successor reuses "box0", and each device is expected to leave exactly its
                // lock file and its entry.
                EXPECT_EQ(folderNames(folder),
                          (std::vector<std::string>{".box0.lock", ".other.lock", "box0", "other"}))
                    << where;
                openGreeted(successor.devicePath() + "/device");
            }
            // With both devices destroyed, even their lock files must be gone.
            EXPECT_EQ(folderNames(folder), std::vector<std::string>{}) << where;
        }
    }
    // killedAt is a set, so the count is 0 or 1; every step is expected to be reached in at least
    // one life.
    for (const MembershipStep step : simbustest::kAllSteps)
        EXPECT_EQ(killedAt.count(stepName(step)), 1u) << "never killed after " << stepName(step);
}

// Where a live device (box "maker") is held still while another one joins.
struct Pause {
    const char* label;
    MembershipStep step;
    // FolderLocked occurs twice in some lives, so occurrence 2 picks the grave's lock or the
    // leaving's lock.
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
    // Runs on the maker's thread and blocks it at the chosen step until the main thread sets
    // resume.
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
        // This also wakes the main thread when the step was never reached or join threw, so it
        // cannot wait forever.
        paused = true; // also when it never got there
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return paused; });
    }
    // The maker's hidden folders are recorded while it is frozen mid-step.
    const std::set<std::string> making = hiddenFoldersOf(folder, "maker");
    EXPECT_FALSE(making.empty()) << "paused with no hidden folder";
    {
        Device other(configFor(tempBus.path(), "other"));
        other.join();
        // The other device's join, with its clearing of leftovers, must leave every one of them
        // untouched.
        EXPECT_EQ(hiddenFoldersOf(folder, "maker"), making);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        // resume is set under the lock, so the paused thread's predicate cannot miss it.
        resume = true;
    }
    changed.notify_all();
    life.join();
    ASSERT_FALSE(failure) << "the live device failed";
    if (pause.leaves) {
        // The maker object is still alive, so its lock file remains after leaving; the kill test
        // shows it goes only with the Device.
        EXPECT_EQ(folderNames(folder), std::vector<std::string>{".maker.lock"});
    } else {
        EXPECT_EQ(folderNames(folder), (std::vector<std::string>{".maker.lock", "maker"}));
        openGreeted(maker.devicePath() + "/device");
    }
}

// Ten pause points: three while joining, three while taking a dead entry's place, and four while
// leaving.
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
