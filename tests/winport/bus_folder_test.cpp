// The bus folder is the user's own: enumeration lists nothing from a folder
// that another user owns or may write to, that is a symbolic link, or whose
// path passes through what another user controls, and says why on stderr
// once; a missing one is made for this user alone.
#include "io_support.h"

#include "winport/bus_protocol.h"
#include "winport/setupapi.h"
#include "winport/test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace iotest;

constexpr GUID kWinUsbClass = {0x6ef938e6, 0xf39c, 0x42fa, {0x80, 0xe4, 0x68, 0xfb, 0xd8, 0xda, 0x7f, 0xee}};
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// A uid other than this process's own; the expected refusal texts below spell it out as 65534, so
// changing it means changing those strings too.
constexpr uid_t kOtherUser = 65534;

// What this process writes to stderr while it lives.
class CapturedStderr {
public:
    // Members are built in declaration order, so folder_ exists before file_ takes a path inside
    // it; stderr is then pointed at a new 0600 file there until the destructor restores it.
    CapturedStderr() : file_(folder_.file("stderr.txt"))
    {
        // Flush first so text already buffered for the real stderr is written there and not into
        // the capture file.
        std::fflush(stderr);
        // A duplicate of the original descriptor, kept so the destructor can put stderr back with
        // dup2.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr()
    {
        // Flush before restoring so text written during the capture reaches the file and not the
        // real stderr.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text() const
    {
        // Flushing here lets text be read while the capture still runs, and more than once.
        std::fflush(stderr);
        return readWholeFile(file_);
    }

private:
    TempDir folder_{"kerr"};
    std::string file_;
    int saved_ = -1;
};

// How many present WinUSB interfaces enumeration lists; nullopt when it
// gives no set at all.
std::optional<DWORD> listed()
{
    // A refused bus folder shows up as INVALID_HANDLE_VALUE, which becomes nullopt; an accepted
    // but empty folder gives 0, so tests can tell the two apart.
    const HDEVINFO set = SetupDiGetClassDevsW(&kWinUsbClass, nullptr, nullptr, kFlags);
    if (set == INVALID_HANDLE_VALUE)
        return std::nullopt;
    DWORD count = 0;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Indices count up from 0 until enumeration fails, so count ends as the number of interfaces:
    // with one device, index 0 succeeds, index 1 fails, and 1 is returned.
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kWinUsbClass, count, &data))
        ++count;
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Searching again from at + 1 also counts overlapping matches; the tests use it to count lines
    // ("\n") and how often a refusal text was told.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

unsigned modeOf(const std::string& path)
{
    struct stat info {};
    // lstat reports a link's own mode, not its target's; the mask keeps the sticky bit, so 01777
    // reads as 01777, and a missing path reads as 0.
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

struct SpoiltCase {
    const char* name;
    bool needsRoot; // chown to another user
    // Spoils the good bus folder `good` (a device is present in it) and
    // returns the path that WINPORT_BUS_DIR then names.
    std::function<std::string(const std::string& good)> spoil;
    const char* reason;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const SpoiltCase& c, std::ostream* os) { *os << c.name; }

class SpoiltBusFolder : public ::testing::TestWithParam<SpoiltCase> {};

TEST_P(SpoiltBusFolder, ListsNothingAndSaysWhyOnceNamingTheFolder)
{
    const SpoiltCase& c = GetParam();
    // Giving a folder to another uid needs root, so the case is skipped rather than failed.
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    TempDir work("kbf");
    const std::string good = work.file("bus");
    simbus::DeviceConfig config;
    config.busDir = good;
    config.entryName = "stranger";
    // A device joins the fit folder first, so the check below proves the folder yields an entry;
    // the later refusal then cannot be mistaken for an empty folder.
    simbus::Device device(config);
    device.join();
    {
        // Scoped so WINPORT_BUS_DIR goes back before the spoilt path is named.
        ScopedEnv busDir("WINPORT_BUS_DIR", good);
        ASSERT_EQ(listed(), 1u) << "present while the folder is fit";
    }

    const std::string named = c.spoil(good);
    ScopedEnv busDir("WINPORT_BUS_DIR", named);
    CapturedStderr err;
    // Two refusals in a row: both must fail, but the message must be told only once.
    for (int round = 0; round < 2; ++round) {
        // Cleared so ERROR_ACCESS_DENIED can only come from this call.
        SetLastError(0);
        EXPECT_EQ(SetupDiGetClassDevsW(&kWinUsbClass, nullptr, nullptr, kFlags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    const std::string text = err.text();
    EXPECT_EQ(occurrences(text, "\n"), 1u) << "told once:\n" << text;
    // Expected form "bus folder <named> refused: <reason>"; for WritableByItsGroup, "bus folder
    // …/bus refused: others may write to it (mode 0720)".
    EXPECT_EQ(occurrences(text, "bus folder " + named + " refused: " + c.reason), 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Winport, SpoiltBusFolder,
    ::testing::Values(
        SpoiltCase{"AnotherUsers", true,
                   [](const std::string& good) {
                       EXPECT_EQ(::chown(good.c_str(), kOtherUser, kOtherUser), 0);
                       return good;
                   },
                   "it belongs to uid 65534, not to this user"},
        SpoiltCase{"WritableByItsGroup", false,
                   [](const std::string& good) {
                       // 0720 leaves only the group able to write, and that alone is enough to
                       // refuse.
                       EXPECT_EQ(::chmod(good.c_str(), 0720), 0);
                       return good;
                   },
                   "others may write to it (mode 0720)"},
        SpoiltCase{"WritableByAnyone", false,
                   [](const std::string& good) {
                       // Sticky or not, a bus folder others may write to is refused; the reason
                       // shows the mode as "1777", without a leading zero.
                       EXPECT_EQ(::chmod(good.c_str(), 01777), 0);
                       return good;
                   },
                   "others may write to it (mode 1777)"},
        SpoiltCase{"ASymbolicLinkToAFitFolder", false,
                   [](const std::string& good) {
                       const std::string link = good + "-link";
                       // Refused even though the link's target is the fit folder that listed one
                       // device above.
                       EXPECT_EQ(::symlink(good.c_str(), link.c_str()), 0);
                       return link;
                   },
                   "it is a symbolic link"},
        SpoiltCase{"ASymbolicLinkWrittenWithATrailingSlash", false,
                   [](const std::string& good) {
                       const std::string link = good + "-link";
                       EXPECT_EQ(::symlink(good.c_str(), link.c_str()), 0);
                       // With a trailing slash, stat-style calls follow the link, so this case
                       // checks the slash does not hide it.
                       return link + "/";
                   },
                   "it is a symbolic link"},
        SpoiltCase{"NotAFolder", false,
                   [](const std::string& good) {
                       const std::string file = good + "-file";
                       // The temporary stream closes at the end of the statement, so the file is
                       // on disk before the path is returned.
                       std::ofstream(file) << "not a folder";
                       return file;
                   },
                   "it is not a folder"}),
    [](const ::testing::TestParamInfo<SpoiltCase>& info) { return std::string(info.param.name); });

// Text with each "@" replaced by `work`.
std::string within(const std::string& text, const std::string& work)
{
    std::string out;
    for (char c : text)
        out += c == '@' ? work : std::string(1, c);
    return out;
}

bool exists(const std::string& path)
{
    struct stat info {};
    // lstat, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

std::string madeFolder(const std::string& path, mode_t mode)
{
    // Made private first, then set to the exact mode, so the umask cannot change the mode the case
    // asks for.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path; // whatever the umask
    return path;
}

void madeLink(const std::string& target, const std::string& at, uid_t owner = ::geteuid())
{
    EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    // lchown sets the owner of the link itself, which the path rules judge separately from its
    // target.
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

// Everything on the way to the bus folder decides where the path leads:
// whoever owns a folder or link on it, or may write in a folder on it that is
// not sticky, can lead it elsewhere at any moment.
struct UnfitPathCase {
    const char* name;
    bool needsRoot; // another user's folder or link
    // Lays out, in the folder `work`, a path to a bus folder and returns it.
    std::function<std::string(const std::string& work)> lay;
    const char* reason;  // "@" stands for `work`
    const char* notMade; // in `work`: what the refusal must not make; null: nothing to check
};

void PrintTo(const UnfitPathCase& c, std::ostream* os) { *os << c.name; }

class UnfitPath : public ::testing::TestWithParam<UnfitPathCase> {
protected:
    // Resets the test hooks, such as the /proc folder set by AHostWithoutProc, so they cannot
    // reach later tests.
    void TearDown() override { winport::testhooks::reset(); }
};

TEST_P(UnfitPath, BothSidesRefuseItNamingWhatIsUnfitAndMakeNothing)
{
    const UnfitPathCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder or link to another user";
    TempDir work("kbf");
    const std::string named = c.lay(work.path());
    // Built once and compared with both the host's stderr and the device's exception, so both
    // sides must word the refusal the same way.
    const std::string told = "bus folder " + named + " refused: " + within(c.reason, work.path());
    ScopedEnv busDir("WINPORT_BUS_DIR", named);
    {
        // Scoped so the capture ends before the device side is tried.
        CapturedStderr err;
        SetLastError(0);
        EXPECT_EQ(SetupDiGetClassDevsW(&kWinUsbClass, nullptr, nullptr, kFlags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(occurrences(err.text(), told), 1u) << err.text();
    }
    simbus::DeviceConfig config;
    config.busDir = named;
    config.entryName = "box0";
    simbus::Device device(config);
    // join must throw BusFolderRefused; if it returns, a device joined through an unfit path.
    try {
        device.join();
        ADD_FAILURE() << "a box joined the bus at " << named;
    } catch (const simbus::BusFolderRefused& e) {
        EXPECT_EQ(std::string(e.what()), told);
    }
    // The refusal comes before anything along the path is made; for
    // AFolderAboveWritableByItsGroup, shared/bus must not exist.
    if (c.notMade != nullptr) {
        EXPECT_FALSE(exists(work.file(c.notMade))) << c.notMade;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Winport, UnfitPath,
    ::testing::Values(
        UnfitPathCase{"AFolderAboveOfAnotherUser", true,
                      [](const std::string& work) {
                          const std::string theirs = madeFolder(work + "/theirs", 0755);
                          EXPECT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
                          // Through their folder and a missing "sub": the refusal must come before
                          // "sub" is made inside their folder.
                          return theirs + "/sub/bus";
                      },
                      "@/theirs belongs to uid 65534, neither this user (uid 0) nor root", "theirs/sub"},
        UnfitPathCase{"ALinkAboveOfAnotherUser", true,
                      [](const std::string& work) {
                          madeFolder(work + "/root-only", 0700);
                          // The link is owned by another uid while its target is a private 0700
                          // folder; the link's owner alone makes the path unfit.
                          madeLink(work + "/root-only", work + "/a", kOtherUser);
                          return work + "/a/sub/bus";
                      },
                      "@/a is a symbolic link owned by uid 65534", "root-only/sub"},
        UnfitPathCase{"ALinkLeadingToAFolderOfAnotherUser", true,
                      [](const std::string& work) {
                          const std::string theirs = madeFolder(work + "/theirs", 0755);
                          EXPECT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
                          // A relative target, resolved from the link's folder; the link is this
                          // user's, so the refusal names the folder it leads to.
                          madeLink("theirs", work + "/link");
                          return work + "/link/bus";
                      },
                      "@/theirs belongs to uid 65534, neither this user (uid 0) nor root", "theirs/bus"},
        UnfitPathCase{"AFolderAboveWritableByItsGroup", false,
                      [](const std::string& work) { return madeFolder(work + "/shared", 0770) + "/bus"; },
                      "@/shared is writable by others and not sticky (mode 0770)", "shared/bus"},
        UnfitPathCase{"AFolderAboveWritableByAnyone", false,
                      [](const std::string& work) { return madeFolder(work + "/shared", 0757) + "/sub/bus"; },
                      "@/shared is writable by others and not sticky (mode 0757)", "shared/sub"},
        UnfitPathCase{"ALinkLeadingToAnOpenFolder", false,
                      [](const std::string& work) {
                          // The link itself is this user's; the refusal comes from the 0777,
                          // non-sticky folder it leads to.
                          madeFolder(work + "/shared", 0777);
                          madeLink(work + "/shared", work + "/link");
                          return work + "/link/bus";
                      },
                      "@/shared is writable by others and not sticky (mode 0777)", "shared/bus"},
        UnfitPathCase{"AFileAbove", false,
                      [](const std::string& work) {
                          std::ofstream(work + "/file") << "not a folder";
                          // notMade is null here: nothing can be made under a file.
                          return work + "/file/bus";
                      },
                      "@/file is not a folder", nullptr},
        UnfitPathCase{"ALinkThatLeadsToItself", false,
                      [](const std::string& work) {
                          // The link's target is its own name, so resolving it fails with ELOOP,
                          // and the reason carries the system's text for that error.
                          madeLink("loop", work + "/loop");
                          return work + "/loop/bus";
                      },
                      "@/loop: Too many levels of symbolic links", nullptr},
        UnfitPathCase{"AHostWithoutProc", false,
                      [](const std::string& work) {
                          // Where /proc would be, a folder without a process in it.
                          winport::testhooks::lookForProcIn(madeFolder(work + "/proc", 0755));
                          // The hook points the /proc check at an empty folder; the refusal must
                          // come before "new" is made.
                          return work + "/new/bus";
                      },
                      "/proc is not mounted; the simulated bus needs it", "new"}),
    [](const ::testing::TestParamInfo<UnfitPathCase>& info) { return std::string(info.param.name); });

// What the rules let through: a sticky folder that anyone may write to (as
// /tmp), and this user's or root's links, followed wherever they lead.
struct FitPathCase {
    const char* name;
    std::function<std::string(const std::string& work)> lay; // as above
    // Checked after the first listing for mode 0700, made for this user alone.
    const char* madeAt; // in `work`: where the bus folder is made
};

void PrintTo(const FitPathCase& c, std::ostream* os) { *os << c.name; }

class FitPath : public ::testing::TestWithParam<FitPathCase> {};

TEST_P(FitPath, TheBusFolderIsMadeWhereThePathLeadsAndCarriesABox)
{
    const FitPathCase& c = GetParam();
    TempDir work("kbf");
    const std::string named = c.lay(work.path());
    ScopedEnv busDir("WINPORT_BUS_DIR", named);
    // With no device, the listing gives 0, not nullopt, and making the bus folder is a side effect
    // of it.
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(modeOf(work.file(c.madeAt)), 0700u) << "made for this user alone at " << c.madeAt;
    simbus::DeviceConfig config;
    config.busDir = named;
    config.entryName = "box0";
    simbus::Device device(config);
    device.join();
    EXPECT_EQ(listed(), 1u);
    // Opening the device's path confirms the folder reached through links is the one the device
    // really uses.
    EXPECT_TRUE(Handle(CreateFileW(windowsPath(device.devicePath()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr))
                    .valid())
        << GetLastError();
}

INSTANTIATE_TEST_SUITE_P(
    Winport, FitPath,
    ::testing::Values(
        FitPathCase{"AStickyFolderAnyoneMayWriteTo",
                    [](const std::string& work) { return madeFolder(work + "/sticky", 01777) + "/bus"; },
                    "sticky/bus"},
        FitPathCase{"ALinkToAFitFolder",
                    [](const std::string& work) {
                        madeFolder(work + "/real", 0755);
                        // Following the link, the bus folder is made inside real, not beside the
                        // link.
                        madeLink(work + "/real", work + "/link");
                        return work + "/link/bus";
                    },
                    "real/bus"},
        FitPathCase{"RelativeLinksThroughALinkAndBackUp",
                    [](const std::string& work) {
                        madeFolder(work + "/real", 0755);
                        // link1 leads to link2, which leads to "real/../real/", that is real; both
                        // links are resolved from work, so deep and bus are made as real/deep/bus.
                        madeLink("link2", work + "/link1");
                        madeLink("real/../real/", work + "/link2");
                        return work + "/link1/deep/bus";
                    },
                    "real/deep/bus"}),
    [](const ::testing::TestParamInfo<FitPathCase>& info) { return std::string(info.param.name); });

// The current folder for as long as it lives.
class ScopedCwd {
public:
    // previous_ is taken before the body changes folder, so the destructor can go back.
    explicit ScopedCwd(const std::string& folder) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~ScopedCwd() { std::filesystem::current_path(previous_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(BusFolder, ARelativePathIsWalkedFromTheCurrentFolder)
{
    TempDir work("kbf");
    // Group-writable and not sticky, so any path through it is unfit.
    madeFolder(work.file("shared"), 0770);
    const ScopedCwd cwd(work.path());
    {
        // Resolved against the current folder, so the bus folder is made at work/mine/bus.
        ScopedEnv busDir("WINPORT_BUS_DIR", "mine/bus");
        EXPECT_EQ(listed(), 0u);
        EXPECT_EQ(modeOf(work.file("mine/bus")), 0700u);
    }
    ScopedEnv busDir("WINPORT_BUS_DIR", "shared/bus");
    CapturedStderr err;
    EXPECT_EQ(listed(), std::nullopt);
    // The path is named as given ("shared/bus"), but the unfit folder by its absolute path.
    EXPECT_EQ(occurrences(err.text(), "bus folder shared/bus refused: " + work.file("shared") +
                                          " is writable by others and not sticky (mode 0770)"),
              1u)
        << err.text();
    EXPECT_FALSE(exists(work.file("shared/bus")));
}

// Whoever may write the folder above the bus folder can swap another in
// under its name at any moment, here one that anyone may write to and that
// holds a box.
class SwappedBusFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fit folder is private; the stranger joins "open" while it is still fit, and only
        // then is it made 0777, because a join into a 0777 folder would be refused.
        ASSERT_EQ(::mkdir(fit_.c_str(), 0700), 0);
        simbus::DeviceConfig config;
        config.busDir = open_;
        config.entryName = "stranger";
        stranger_.emplace(config);
        stranger_->join();
        ASSERT_EQ(::chmod(open_.c_str(), 0777), 0);
    }

    // RENAME_EXCHANGE swaps the two names in one step, so one of the two folders is always under
    // fit_'s name; each call flips them back or forth.
    bool swap() const { return ::renameat2(AT_FDCWD, fit_.c_str(), AT_FDCWD, open_.c_str(), RENAME_EXCHANGE) == 0; }

    TempDir work_{"kbf"};
    const std::string fit_ = work_.file("bus");
    const std::string open_ = work_.file("open");
    std::optional<simbus::Device> stranger_;
    // Declared last, so it names fit_ for every listing in the fixture and is undone before the
    // folders go.
    ScopedEnv busDir_{"WINPORT_BUS_DIR", fit_};
};

TEST_F(SwappedBusFolder, ARefusedFolderSwappedInUnderItsNameIsNeverListed)
{
    CapturedStderr err; // each refusal after a fit listing is told anew
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load())
            swap();
    });
    // Only the open folder holds a device, so any nonzero count means it was listed; refusals
    // (nullopt) and empty listings of the fit folder are allowed.
    int strangerListed = 0;
    for (int round = 0; round < 20000; ++round)
        if (const auto count = listed(); count && *count != 0)
            ++strangerListed;
    stop = true;
    swapper.join();
    EXPECT_EQ(strangerListed, 0) << "listings of the box in the folder that anyone may write to";
}

TEST_F(SwappedBusFolder, AFolderSwappedInJustAfterTheCheckIsNotTheOneListed)
{
    // The hook runs between the check and the listing; swapping there puts the open folder, with
    // its stranger, under fit_'s name just as the listing starts.
    winport::testhooks::beforeBusFolderIsListed([&] { EXPECT_TRUE(swap()); });
    EXPECT_EQ(listed(), 0u) << "listed from the folder that was checked, not from the one now under its name";
    // Reset here because this fixture has no TearDown to clear the hook.
    winport::testhooks::reset();
}

TEST(BusFolder, AMissingOneIsMadeForThisUserAlone)
{
    TempDir work("kbf");
    // Both "a" and "a/bus" are missing, and both must be made 0700.
    const std::string chosen = work.file("a/bus");
    {
        ScopedEnv busDir("WINPORT_BUS_DIR", chosen);
        EXPECT_EQ(listed(), 0u);
    }
    EXPECT_EQ(modeOf(chosen), 0700u);
    EXPECT_EQ(modeOf(work.file("a")), 0700u);

    // The default under $XDG_RUNTIME_DIR, where host and device meet unasked.
    ScopedEnv noBusDir("WINPORT_BUS_DIR", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", work.path());
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(modeOf(work.file("kovaflash-bus")), 0700u);
    simbus::DeviceConfig config;
    config.entryName = "box0";
    // No busDir is set, so the device uses the same default, as the path prefix checked below
    // shows.
    simbus::Device device(config);
    device.join();
    // rfind(prefix, 0) == 0 tests that the device path starts with the default folder.
    EXPECT_EQ(device.devicePath().rfind(work.file("kovaflash-bus") + "/", 0), 0u);
    EXPECT_EQ(listed(), 1u);
}

TEST(BusFolder, AFolderMadeFitAgainIsListedAndALaterRefusalIsToldAnew)
{
    TempDir work("kbf");
    const std::string folder = work.file("bus");
    ScopedEnv busDir("WINPORT_BUS_DIR", folder);
    simbus::DeviceConfig config;
    config.entryName = "box0";
    // No busDir in the config: the device finds the folder through WINPORT_BUS_DIR, as the later
    // listing of one device shows.
    simbus::Device device(config);
    device.join();

    CapturedStderr err;
    // Refused, then fit, then refused again: the fit listing in between lets the second refusal be
    // told again, so the text appears twice.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(listed(), std::nullopt);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(listed(), 1u);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(listed(), std::nullopt);
    EXPECT_EQ(occurrences(err.text(), "bus folder " + folder + " refused: others may write to it (mode 0777)"), 2u)
        << err.text();
}

} // namespace
