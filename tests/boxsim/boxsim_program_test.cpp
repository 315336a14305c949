// The boxsim program in a process of its own: its help, its usage errors, one
// short update driven over raw bus sockets, its dumps on exit, and how it
// shares the bus: names, boxes that die on it, and bus folders it refuses.
#include "box_host.h"
#include "another_user.h"
#include "box_process.h"
#include "spawn_arguments.h"

#include "boxsim/box.h"
#include "hexfile/intel_hex_reader.h"
#include "lanebus/lanebus.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn and execve so boxsim runs with this process's environment.
extern char** environ;

using boxsim::Flash;
using simbus::InterfaceClass;
using namespace std::chrono_literals;

namespace {

// Who runs a program.
enum class User { This, Another };

// boxsim with its stdout and stderr in files; killed and reaped if a test
// leaves it running.
class Program {
public:
    // stdin comes from /dev/null, and stdout and stderr go to files truncated in outputFolder, so
    // out() and err() return all the program wrote. Only root can change user. Without root,
    // User::Another falls through and boxsim runs as this user, which readOnlyFile's note counts
    // on.
    Program(const std::vector<std::string>& arguments, const std::string& outputFolder, User user = User::This)
        : stdoutPath_(outputFolder + "/stdout.txt"), stderrPath_(outputFolder + "/stderr.txt")
    {
        SpawnArguments args(BOXSIM_PATH, arguments);
        if (user == User::Another && runningAsRoot()) {
            startAsAnotherUser(args);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These opens run in the child, on descriptors 0, 1 and 2, before exec.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error = posix_spawn(&pid_, BOXSIM_PATH, &actions, nullptr, args.argv(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // started() is false after a failed spawn; no child exists to reap.
        if (error != 0)
            pid_ = -1;
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) { ::kill(pid_, number); }
    // The exit code (128 + signal number for a signal), or nullopt if still running.
    std::optional<int> exitWithin(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::string out() const { return readWholeFile(stdoutPath_); }
    std::string err() const { return readWholeFile(stderrPath_); }

private:
    // The files are opened before fork, while still root, so the child needs only dup2, the id
    // changes and execve, which are system calls and take no lock another thread might hold.
    // Supplementary groups and the gid are dropped before setuid, since after setuid the process
    // could no longer change them.
    void startAsAnotherUser(SpawnArguments& args)
    {
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in >= 0 && out >= 0 && err >= 0) {
            pid_ = ::fork();
            // Exit code 126 marks a failed set-up and 127 a failed execve, so exitWithin can tell
            // them from boxsim's own codes.
            if (pid_ == 0) { // only system calls from here: other threads may hold locks
                if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
                    ::setgid(kAnotherUser) != 0 || ::setuid(kAnotherUser) != 0)
                    ::_exit(126);
                ::execve(BOXSIM_PATH, args.argv(), environ);
                ::_exit(127);
            }
        }
        // The parent closes all three after the fork. In the child the O_CLOEXEC originals close
        // on exec, and only the dup2 copies on 0 to 2 remain.
        for (const int fd : {in, out, err})
            if (fd >= 0)
                ::close(fd);
    }

    // -1 means no child to signal, wait for or kill.
    pid_t pid_ = -1;
    std::string stdoutPath_;
    std::string stderrPath_;
};

// Polls for the file every 5 ms; false once the timeout has passed without it.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string classFolder(const std::string& busDir, InterfaceClass cls)
{
    return busDir + "/" +
           (cls == InterfaceClass::WinUsb ? winport::bus::kWinUsbClassFolder : winport::bus::kPipeDriverClassFolder);
}

// Writes data byte by byte at consecutive addresses from address, the same way collect() fills a
// Flash from a dump, so both sides compare alike.
void place(Flash& flash, std::uint32_t address, const Bytes& data)
{
    for (std::size_t i = 0; i < data.size(); ++i)
        flash[address + static_cast<std::uint32_t>(i)] = data[i];
}

// IntelHexReader callback: user is the Flash given as userData, and each data record's bytes land
// at their addresses.
int collect(void* user, std::uint32_t address, int length, const std::uint8_t* bytes)
{
    auto* flash = static_cast<Flash*>(user);
    for (int i = 0; i < length; ++i)
        (*flash)[address + static_cast<std::uint32_t>(i)] = bytes[i];
    return 0;
}

// The project's own HEX reader, not boxsim's writer, says what the dump holds.
Flash readHexDump(const std::string& path)
{
    Flash flash;
    IntelHexReader reader(path.c_str());
    reader.callback = &collect;
    reader.userData = &flash;
    // EXPECT, not ASSERT, so a dump that ends early still returns what was read and the comparison
    // shows the difference.
    EXPECT_EQ(reader.run(), IntelHexReader::EndRecordReached) << path;
    return flash;
}

// --help must exit 0 with every option and the binary dump's file naming on stdout and nothing on
// stderr.
TEST(BoxsimProgram, HelpExitsZeroAndDocumentsEveryOption)
{
    TempBus work;
    Program program({"--help"}, work.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitWithin(10s), 0);
    const std::string help = program.out();
    for (const char* option :
         {"--bus DIR", "--class winusb|pipe", "--name NAME", "--boot-delay MS", "--reset-delay MS",
          "--never-return-after-bootloader", "--never-return-after-reset", "--vanish-after N", "--unplug-after N",
          "--fail-write N", "--refuse-open", "--hold-returns", "--flash-start ADDR", "--flash-end ADDR", "--dump FILE", "--dump-format hex|bin",
          "--exit-after-reset", "--ready-file FILE", "--log-flush batched|line", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_NE(help.find("8 uppercase hex digits plus .bin"), std::string::npos) << "the binary dump format";
    EXPECT_EQ(program.err(), "");
}

using Arguments = std::vector<std::string>;

class BoxsimUsage : public testing::TestWithParam<Arguments> {};

// --bus is always given so the test can show a usage error stops boxsim before it creates the bus
// folder.
TEST_P(BoxsimUsage, BadUsageExitsTwoWithAMessageAndJoinsNothing)
{
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    Arguments arguments{"--bus", busDir};
    arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
    Program program(arguments, work.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitWithin(10s), 2);
    // rfind at position 0 is a prefix test: stderr must start with "boxsim: ".
    EXPECT_EQ(program.err().rfind("boxsim: ", 0), 0u) << program.err();
    EXPECT_EQ(program.out(), "");
    EXPECT_FALSE(std::filesystem::exists(busDir));
}

// Each case breaks one rule, such as an unknown option, a stray word, a bad number or range, an
// inverted flash range, an address past 32 bits, an empty value, or a name with a separator,
// space, quote, control or non-ASCII byte, or one character over kMaxEntryNameLength. Test names
// are numbered because the arguments themselves are not valid names.
INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimUsage,
    testing::Values(Arguments{"--bogus"}, Arguments{"stray"}, Arguments{"--class", "usb"}, Arguments{"--boot-delay"},
                    Arguments{"--boot-delay", "ten"}, Arguments{"--reset-delay", "-5"},
                    Arguments{"--vanish-after", "0"}, Arguments{"--unplug-after", "0"},
                    Arguments{"--fail-write", "0x"},
                    Arguments{"--flash-start", "0x2000", "--flash-end", "0x1000"},
                    Arguments{"--flash-end", "0x100000001"}, Arguments{"--flash-start", "4294967296"},
                    Arguments{"--dump-format", "srec"}, Arguments{"--refuse-open=yes"}, Arguments{"--name", ".hidden"},
                    Arguments{"--name", "a/b"}, Arguments{"--dump", ""}, Arguments{"--name", ""},
                    Arguments{"--name", "box 0"}, Arguments{"--name", "box\\0"}, Arguments{"--name", "box:0"},
                    Arguments{"--name", "b\xC3\xB6x"}, Arguments{"--name", "box0\n"}, Arguments{"--name", "'box0'"},
                    Arguments{"--log-flush"}, Arguments{"--log-flush", "full"}, Arguments{"--log-flush=Line"},
                    Arguments{"--name", std::string(simbus::kMaxEntryNameLength + 1, 'n')}),
    [](const testing::TestParamInfo<Arguments>& info) { return "Case" + std::to_string(info.index); });

// One whole update across the process boundary. The boot-loader command makes the box leave, and
// the host reconnects once it is back. Two packets are written and one outside the flash is
// refused. End programming and reset then make --exit-after-reset end the box with exit 0 after
// writing its hex dump.
TEST(BoxsimProgram, DrivesOneUpdateInAnotherProcessThenExitsAfterTheResetWithItsHexDump)
{
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.path() + "/ready";
    const std::string dump = work.path() + "/dump.hex";
    Program program({"--bus", busDir, "--name", "box7", "--boot-delay", "50", "--reset-delay=50", "--flash-start",
                     "0x1000", "--flash-end", "0x20000", "--ready-file", ready, "--exit-after-reset", "--dump", dump},
                    work.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
    const std::string devicePath = classFolder(busDir, InterfaceClass::WinUsb) + "/box7";
    // The ready file holds the device path and a newline, which is where a host must connect.
    EXPECT_EQ(readWholeFile(ready), devicePath + "\n");

    {
        BoxHost host(devicePath, InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        // The host's connection closing shows the box left the bus after the command.
        EXPECT_TRUE(host.closedWithin(kWait));
    }
    std::optional<BoxHost> host = connectWithin(devicePath, InterfaceClass::WinUsb, 10s);
    ASSERT_TRUE(host);
    const Bytes first = pattern(1009, 1), second = pattern(100, 2);
    expectAccepted(*host, packet(0x1000, 0, first));
    // 0x0FFF is one byte below --flash-start 0x1000, so this one-byte packet is refused. Its seq 1
    // is used again by the next accepted packet.
    EXPECT_EQ(host->write(packet(0x0FFF, 1, {1})), Reply::failed(boxsim::kErrorInvalidParameter));
    // 0x1FF00 plus 100 bytes ends at 0x1FF63, inside the flash end of 0x20000.
    expectAccepted(*host, packet(0x1FF00, 1, second));
    EXPECT_EQ(program.exitWithin(0ms), std::nullopt) << "still running before the reset";
    EXPECT_EQ(host->write(kEndProgrammingCommand), Reply::accepted(2));
    EXPECT_EQ(host->write(kResetCommand), Reply::accepted(1));

    EXPECT_EQ(program.exitWithin(10s), 0) << program.err();
    Flash expected;
    place(expected, 0x1000, first);
    place(expected, 0x1FF00, second);
    // expected holds only the two placed ranges, so equality also shows the dump holds nothing
    // else.
    EXPECT_EQ(readHexDump(dump), expected);
    EXPECT_TRUE(std::filesystem::is_empty(classFolder(busDir, InterfaceClass::WinUsb))) << "the box is off the bus";

    const std::string out = program.out();
    std::size_t at = 0;
    // at moves to the start of each match, so each entry must begin no earlier than the one
    // before. The two "joined application" entries are told apart by the lines between them.
    // Entries with no newline match by their start only.
    for (const char* line :
         {"boxsim box7: joined application\n", "boxsim box7: bootloader\n", "boxsim box7: joined bootloader\n",
          "boxsim box7: packet seq=0 addr=0x00001000 n=1009\n", "boxsim box7: refused packet: outside the flash",
          "boxsim box7: packet seq=1 addr=0x0001FF00 n=100\n", "boxsim box7: end-programming\n",
          "boxsim box7: reset\n", "boxsim box7: joined application\n", "boxsim box7: dump written to "}) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << out;
        at = found;
    }
}

// The pipe class and the default name box0. SIGTERM must still write the dump and exit 0.
TEST(BoxsimProgram, SigtermWritesTheBinaryDumpAndExitsZero)
{
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.path() + "/ready";
    const std::string dump = work.path() + "/segments";
    Program program({"--bus", busDir, "--class", "pipe", "--boot-delay", "50", "--ready-file", ready, "--dump", dump,
                     "--dump-format", "bin"},
                    work.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
    const std::string devicePath = classFolder(busDir, InterfaceClass::PipeDriver) + "/box0";
    {
        BoxHost host(devicePath, InterfaceClass::PipeDriver);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        EXPECT_TRUE(host.closedWithin(kWait)) << "gone before looking for its return";
    }
    std::optional<BoxHost> host = connectWithin(devicePath, InterfaceClass::PipeDriver, 10s);
    ASSERT_TRUE(host);
    const Bytes data = pattern(300, 5);
    expectAccepted(*host, packet(0xABCD0000, 0, data));

    program.signal(SIGTERM);
    EXPECT_EQ(program.exitWithin(10s), 0) << program.err();
    EXPECT_TRUE(host->closedWithin(kWait));
    // The binary dump names each file by its start address in eight uppercase hex digits plus
    // .bin. Example: 0xABCD0000 gives ABCD0000.bin.
    EXPECT_EQ(readWholeFile(dump + "/ABCD0000.bin"), std::string(data.begin(), data.end()));
    // Exactly one file: the 300 bytes at one address make one segment.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump), std::filesystem::directory_iterator()), 1);
}

// Held, the box stays off the bus after the boot-loader command, past its
// delay, until SIGUSR1; the trip after the reset is no longer held.
TEST(BoxsimProgram, HeldReturnWaitsForSigusr1)
{
    // A BoxProcess is used so the test can wait on log lines while the box runs, not only after it
    // exits.
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.path() + "/ready";
    boxtest::BoxProcess box;
    ASSERT_TRUE(box.start(BOXSIM_PATH,
                          {"--bus", busDir, "--boot-delay", "0", "--reset-delay", "0", "--hold-returns",
                           "--ready-file", ready},
                          ready));
    const std::string devicePath = classFolder(busDir, InterfaceClass::WinUsb) + "/box0";
    {
        BoxHost host(devicePath, InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        EXPECT_TRUE(host.closedWithin(kWait));
    }
    ASSERT_TRUE(box.waitForLog("boxsim box0: left"));
    // While away the box keeps only its lock entry in the class folder, with no device entry.
    EXPECT_EQ(folderNames(classFolder(busDir, InterfaceClass::WinUsb)), std::vector<std::string>{".box0.lock"})
        << "still away, holding its name";

    ASSERT_TRUE(box.signal(SIGUSR1));
    ASSERT_TRUE(box.waitForLog("boxsim box0: signal 10, returns no longer held"));
    ASSERT_TRUE(box.waitForLog("boxsim box0: joined bootloader"));
    {
        std::optional<BoxHost> host = connectWithin(devicePath, InterfaceClass::WinUsb, 10s);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->write(kResetCommand), Reply::accepted(1));
    }
    // Two occurrences: the first join at start and the one after the reset, which has to happen
    // without another SIGUSR1.
    EXPECT_TRUE(box.waitForLog("boxsim box0: joined application", 2)) << "back after the reset, unheld";
    EXPECT_EQ(box.terminate(), 0);
}

// The log of a burst of packets: more than the box's 64 KiB of stdout buffer,
// so part of it is written when the buffer fills and the rest waits.
constexpr std::size_t kBurst = 2000;
// 2000 lines of 47 to 49 bytes each come to about 96,000 bytes, more than the 65,536 the box
// buffers.
constexpr std::uint32_t kBurstBase = 0x00100000;

Bytes burstPacket(std::size_t i)
{
    // Packet i is 16 bytes at kBurstBase + 16 * i, with seq being the low eight bits of i.
    // Example: i = 300 gives address 0x001012C0 and seq 44.
    return packet(kBurstBase + static_cast<std::uint32_t>(i) * 16, static_cast<std::uint8_t>(i),
                  pattern(16, static_cast<unsigned>(i)));
}

// What box0 logs for burstPacket(i).
std::string burstLine(std::size_t i)
{
    char line[96];
    // i % 256 matches the uint8_t seq that burstPacket() sends, so line i is what box0 logs for
    // packet i.
    std::snprintf(line, sizeof line, "boxsim box0: packet seq=%u addr=0x%08X n=16", static_cast<unsigned>(i % 256),
                  static_cast<unsigned>(kBurstBase + i * 16));
    return line;
}

// The box on `busDir` sent to boot-loader mode over raw sockets; a connection to it there.
std::optional<BoxHost> inBootLoader(const std::string& busDir)
{
    // EXPECT, not ASSERT, because a function that returns a value cannot use ASSERT. A failure
    // shows up here and the caller's ASSERT on the result stops the test.
    const std::string devicePath = classFolder(busDir, InterfaceClass::WinUsb) + "/box0";
    {
        BoxHost host(devicePath, InterfaceClass::WinUsb);
        EXPECT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        EXPECT_TRUE(host.closedWithin(kWait)) << "gone before looking for its return";
    }
    // The second connection must be to the box back on the bus in boot-loader mode, after the
    // close above.
    return connectWithin(devicePath, InterfaceClass::WinUsb, 10s);
}

// How a box that has just answered a burst of packets is ended.
struct BurstEnd {
    const char* label;
    // Appended to the common arguments in the test.
    Arguments options; // besides --bus, --ready-file and the delays
    int signal;        // 0: end programming and reset, with --exit-after-reset
    // Lines expected after the burst, each without the "boxsim box0: " prefix.
    std::vector<std::string> lastLines;
};

void PrintTo(const BurstEnd& c, std::ostream* os) { *os << c.label; }

class BoxsimLog : public testing::TestWithParam<BurstEnd> {};

// Lines of answered writes may wait in the box's buffer, but whichever way it
// ends they are all written: whole, in order, and none twice.
TEST_P(BoxsimLog, HoldsEveryLineOfABurstInOrderAfterTheBoxEnds)
{
    // The whole stdout is compared byte for byte against the start-up lines, one line per packet,
    // and the case's last lines. A loss, a repeat or a split line anywhere fails.
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.path() + "/ready";
    Arguments arguments{"--bus", busDir, "--ready-file", ready, "--boot-delay", "0", "--reset-delay", "0"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    Program program(arguments, work.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
    std::optional<BoxHost> host = inBootLoader(busDir);
    ASSERT_TRUE(host);
    for (std::size_t i = 0; i < kBurst; ++i)
        ASSERT_EQ(host->write(burstPacket(i)), Reply::accepted(burstPacket(i).size())) << "packet " << i;
    // A signal of 0 means end programming and reset, which with --exit-after-reset is also how the
    // box ends.
    if (GetParam().signal != 0) {
        program.signal(GetParam().signal);
    } else {
        EXPECT_EQ(host->write(kEndProgrammingCommand), Reply::accepted(2));
        EXPECT_EQ(host->write(kResetCommand), Reply::accepted(1));
    }
    EXPECT_EQ(program.exitWithin(10s), 0) << program.err();

    std::string expected = "boxsim box0: joined application\nboxsim box0: device path " +
                           classFolder(busDir, InterfaceClass::WinUsb) +
                           "/box0\nboxsim box0: bootloader\nboxsim box0: left\nboxsim box0: joined bootloader\n";
    for (std::size_t i = 0; i < kBurst; ++i)
        expected += burstLine(i) + "\n";
    for (const std::string& line : GetParam().lastLines)
        expected += "boxsim box0: " + line + "\n";
    const std::string out = program.out();
    // The first byte where stdout and the expected text differ. The message prints 300 bytes of
    // each from there.
    const auto differ = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(differ.first - out.begin());
    EXPECT_TRUE(differ.first == out.end() && differ.second == expected.end())
        << "the box wrote " << out.size() << " bytes, not " << expected.size() << "; from byte " << at
        << " on it wrote:\n" << out.substr(at, 300) << "\ninstead of:\n" << expected.substr(at, 300);
    EXPECT_EQ(program.err(), "");
}

// The same burst is ended by each exit signal or by reset, and once with --log-flush line, where
// each line is written as it happens.
INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimLog,
    testing::Values(BurstEnd{"Sigterm", {}, SIGTERM, {"signal 15, exiting", "stopped"}},
                    BurstEnd{"Sigint", {}, SIGINT, {"signal 2, exiting", "stopped"}},
                    BurstEnd{"Sighup", {}, SIGHUP, {"signal 1, exiting", "stopped"}},
                    BurstEnd{"ExitAfterReset",
                             {"--exit-after-reset"},
                             0,
                             {"end-programming", "reset", "left", "joined application", "stopped"}},
                    BurstEnd{"EveryLineAtOnceThenSigterm", {"--log-flush", "line"}, SIGTERM,
                             {"signal 15, exiting", "stopped"}}),
    [](const testing::TestParamInfo<BurstEnd>& info) { return std::string(info.param.label); });

// Another user's links in a shared folder, at the names where boxsim once
// wrote its files before renaming them, pointing at a file of the user's.
struct PlantedLinks {
    const char* label;
    // Empty for the hex dump; the test uses that to tell the two cases apart.
    Arguments dumpOptions;  // besides --dump
    const char* dumpName;   // --dump, in the test's folder
    // Each becomes a link to the victim file, made before boxsim starts.
    std::vector<std::string> links; // in the test's folder
};

void PrintTo(const PlantedLinks& c, std::ostream* os) { *os << c.label; }

class BoxsimOutputFiles : public testing::TestWithParam<PlantedLinks> {};

// Links are planted at the dump and ready-file names with .part added, all pointing at a file of
// the user's. After a full run the victim must be unchanged, both outputs right, and every link
// still a link.
TEST_P(BoxsimOutputFiles, NeverFollowALinkAtATemporaryName)
{
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.file("ready");
    const std::string dump = work.file(GetParam().dumpName);
    const std::string victim = work.write("victim", "the user's own\n");
    // The binary dump folder exists beforehand, so a link can be planted inside it.
    std::filesystem::create_directory(work.file("segments"));
    for (const std::string& link : GetParam().links)
        ASSERT_EQ(::symlink(victim.c_str(), work.file(link).c_str()), 0) << link;

    // The box is ended by SIGTERM, so the dump is written at exit, after the links were planted.
    Arguments arguments{"--bus", busDir, "--boot-delay", "0", "--ready-file", ready, "--dump", dump};
    arguments.insert(arguments.end(), GetParam().dumpOptions.begin(), GetParam().dumpOptions.end());
    Program program(arguments, work.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
    std::optional<BoxHost> host = inBootLoader(busDir);
    ASSERT_TRUE(host);
    const Bytes data = pattern(300, 5);
    expectAccepted(*host, packet(0xABCD0000, 0, data));
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitWithin(10s), 0) << program.err();

    EXPECT_EQ(readWholeFile(victim), "the user's own\n");
    EXPECT_EQ(readWholeFile(ready), classFolder(busDir, InterfaceClass::WinUsb) + "/box0\n");
    Flash expected;
    place(expected, 0xABCD0000, data);
    if (GetParam().dumpOptions.empty())
        EXPECT_EQ(readHexDump(dump), expected);
    else
        EXPECT_EQ(readWholeFile(dump + "/ABCD0000.bin"), std::string(data.begin(), data.end()));
    for (const std::string& link : GetParam().links)
        EXPECT_TRUE(std::filesystem::is_symlink(work.file(link))) << link << " is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimOutputFiles,
    testing::Values(PlantedLinks{"HexDump", {}, "dump.hex", {"ready.part", "dump.hex.part"}},
                    PlantedLinks{"BinaryDump",
                                 {"--dump-format", "bin"},
                                 "segments",
                                 {"ready.part", "segments/ABCD0000.bin.part"}}),
    [](const testing::TestParamInfo<PlantedLinks>& info) { return std::string(info.param.label); });

// An output file that could not be written later is refused at start: a
// dump at the end would lose a whole session, a ready-file once the box is on
// the bus would be found out only after a waiting test or script started.
struct UnwritableOutput {
    const char* label;
    // Which option gets the unwritable path; the message must name it.
    const char* option; // --dump or --ready-file
    Arguments more;     // the dump's format
    User user;          // who runs boxsim
    // Builds the unwritable path inside the test's folder and returns it.
    std::function<std::string(const TempDir& work)> make; // returns the option's path
};

void PrintTo(const UnwritableOutput& c, std::ostream* os) { *os << c.label; }

class BoxsimOutputTarget : public testing::TestWithParam<UnwritableOutput> {};

// Exit 1 with a single message that starts with the option, what it is for and the path, then a
// reason. There must be no second "boxsim:" and exactly one newline. Nothing goes on stdout and no
// class folder is created, so the refusal comes before the box joins the bus.
TEST_P(BoxsimOutputTarget, ThatCannotBeWrittenIsRefusedAtStartWithOneMessageNamingItsOption)
{
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.file("ready");
    const std::string target = GetParam().make(work);
    const bool dump = std::string(GetParam().option) == "--dump";
    Arguments arguments{"--bus", busDir, GetParam().option, target};
    // For a dump case a ready file is also asked for, so its absence shows the box never got as
    // far as being ready.
    if (dump)
        arguments.insert(arguments.end(), {"--ready-file", ready});
    arguments.insert(arguments.end(), GetParam().more.begin(), GetParam().more.end());
    Program program(arguments, work.path(), GetParam().user);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitWithin(10s), 1) << "not left to fail later";
    const std::string err = program.err();
    const std::string what = dump ? "the dump" : "the device path";
    EXPECT_EQ(err.rfind("boxsim: " + std::string(GetParam().option) + ": " + what + " cannot be written to " +
                            target + ": ",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find("boxsim:", 1), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(program.out(), "") << "it never went on the bus";
    EXPECT_FALSE(std::filesystem::exists(ready));
    EXPECT_FALSE(std::filesystem::exists(classFolder(busDir, InterfaceClass::WinUsb)));
}

// A file of the user who runs boxsim that it may not write: root may write
// anything, so when root the file and boxsim are another user's.
std::string readOnlyFile(const TempDir& work, const std::string& name)
{
    // The folder belongs to another user and the file is made read-only, then given to that user
    // as well.
    const std::string folder = work.file("theirs");
    EXPECT_TRUE(makeAnotherUsersFolder(folder));
    const std::string file = folder + "/" + name;
    work.write("theirs/" + name, "kept\n");
    EXPECT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_TRUE(giveToAnotherUser(file));
    return file;
}

// Targets that are missing folders, a path below a plain file, a folder where a file must go, a
// file where the binary dump's folder must go, and a read-only file of the user who runs boxsim.
INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimOutputTarget,
    testing::Values(
        UnwritableOutput{"HexInAMissingFolder", "--dump", {}, User::This,
                         [](const TempDir& work) { return work.file("missing/dump.hex"); }},
        UnwritableOutput{"HexUnderAFile", "--dump", {}, User::This,
                         [](const TempDir& work) { return work.write("plain", "x") + "/dump.hex"; }},
        UnwritableOutput{"HexOverAFolder", "--dump", {}, User::This,
                         [](const TempDir& work) {
                             std::filesystem::create_directory(work.file("folder"));
                             return work.file("folder");
                         }},
        UnwritableOutput{"HexOverAFileTheUserMayNotWrite", "--dump", {}, User::Another,
                         [](const TempDir& work) { return readOnlyFile(work, "dump.hex"); }},
        UnwritableOutput{"BinaryOverAFile", "--dump", {"--dump-format", "bin"}, User::This,
                         [](const TempDir& work) { return work.write("plain", "x"); }},
        UnwritableOutput{"BinaryUnderAFile", "--dump", {"--dump-format", "bin"}, User::This,
                         [](const TempDir& work) { return work.write("plain", "x") + "/segments"; }},
        UnwritableOutput{"ReadyFileInAMissingFolder", "--ready-file", {}, User::This,
                         [](const TempDir& work) { return work.file("missing/ready"); }},
        UnwritableOutput{"ReadyFileOverAFolder", "--ready-file", {}, User::This,
                         [](const TempDir& work) {
                             std::filesystem::create_directory(work.file("folder"));
                             return work.file("folder");
                         }},
        UnwritableOutput{"ReadyFileOverAFileTheUserMayNotWrite", "--ready-file", {}, User::Another,
                         [](const TempDir& work) { return readOnlyFile(work, "ready"); }}),
    [](const testing::TestParamInfo<UnwritableOutput>& info) { return std::string(info.param.label); });

// What another user put at the name of the binary dump's folder, in a folder
// of theirs (as /tmp/x of another user would be), before the box started or
// while it ran. The box must neither list, remove nor write files in a folder
// it reaches through that name.
struct PlantedAtTheDumpFolder {
    const char* label;
    bool needsRoot;
    // When true, the planting happens after the ready file shows the box has started.
    bool whileRunning; // after the start-up check, before the dump at exit
    const char* suffix; // of the --dump path
    // Chooses what plant() makes at theirs/segs.
    bool linked;        // a link to the user's own folder, else a folder of the other user's
    // The text expected after "refused: " in the message.
    const char* reason;
};

void PrintTo(const PlantedAtTheDumpFolder& c, std::ostream* os) { *os << c.label; }

class BoxsimBinaryDumpFolder : public testing::TestWithParam<PlantedAtTheDumpFolder> {};

// mine is a 0700 folder with one file in it, which a dump through a planted link could list,
// remove or overwrite. It must end with exactly that one file, unchanged, and the run must end
// with exit 1 and one message naming the planted folder.
TEST_P(BoxsimBinaryDumpFolder, IsRefusedWhenAnotherUserPlantedSomethingAtItsName)
{
    if (GetParam().needsRoot && !runningAsRoot())
        GTEST_SKIP() << "only root can act as another user";
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.file("ready");
    const std::string theirs = work.file("theirs");
    ASSERT_TRUE(makeAnotherUsersFolder(theirs));
    // A folder only the user may read, holding a file that a dump would remove.
    const std::string mine = work.file("mine");
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    work.write("mine/0001F000.bin", "the user's own\n");
    const std::string at = theirs + "/segs";
    const std::string moved = theirs + "/moved";
    const bool linked = GetParam().linked;
    const auto plant = [&] {
        // A link to the user's own folder, or a folder of the other user's with mode 0777.
        return linked ? ::symlink(mine.c_str(), at.c_str()) == 0 : ::mkdir(at.c_str(), 0777) == 0;
    };
    if (!GetParam().whileRunning) {
        ASSERT_TRUE(asAnotherUser(plant));
    }

    const std::string dump = at + GetParam().suffix;
    Program program({"--bus", busDir, "--ready-file", ready, "--dump", dump, "--dump-format", "bin"}, work.path());
    ASSERT_TRUE(program.started());
    if (GetParam().whileRunning) {
        ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
        // The other user may move what is in their folder, even the box's own dump folder.
        ASSERT_TRUE(asAnotherUser([&] { return ::rename(at.c_str(), moved.c_str()) == 0 && plant(); }));
        program.signal(SIGTERM);
    }
    EXPECT_EQ(program.exitWithin(10s), 1);
    EXPECT_EQ(program.err(), "boxsim: --dump: the dump cannot be written to " + dump + ": folder " + at +
                                 " refused: " + GetParam().reason + "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mine), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(readWholeFile(mine + "/0001F000.bin"), "the user's own\n");
    if (!GetParam().whileRunning) {
        // Refused at start, the box never joins, so stdout stays empty. When planted while it ran,
        // the box had already logged.
        EXPECT_EQ(program.out(), "") << "it never went on the bus";
    }
}

// The link cases run as any user. The cases with the other user's folder need root to act as that
// user, and their reason names both uids.
INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimBinaryDumpFolder,
    testing::Values(
        PlantedAtTheDumpFolder{"ALinkAtStart", false, false, "", true, "it is a symbolic link"},
        PlantedAtTheDumpFolder{"ALinkNamedWithATrailingSlashAtStart", false, false, "/", true,
                               "it is a symbolic link"},
        PlantedAtTheDumpFolder{"ALinkWhileTheBoxRuns", false, true, "", true, "it is a symbolic link"},
        PlantedAtTheDumpFolder{"TheirFolderAtStart", true, false, "", false,
                               "it belongs to uid 65534, not to this user (uid 0)"},
        PlantedAtTheDumpFolder{"TheirFolderWhileTheBoxRuns", true, true, "", false,
                               "it belongs to uid 65534, not to this user (uid 0)"}),
    [](const testing::TestParamInfo<PlantedAtTheDumpFolder>& info) { return std::string(info.param.label); });

// The last lines of a burst reach a reader while the box runs on with nothing
// more to say: nothing but the box's own clock writes them. The wait has no
// bound of its own; only the test's timeout ends it.
TEST(BoxsimProgram, AnIdleBoxWritesTheLastLinesOfABurstWithoutExiting)
{
    // 100 lines of under 50 bytes each are far below the buffer, so only the box's own timing can
    // write them while it idles.
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.path() + "/ready";
    boxtest::BoxProcess box;
    ASSERT_TRUE(box.start(BOXSIM_PATH, {"--bus", busDir, "--ready-file", ready, "--boot-delay", "0"}, ready));
    std::optional<BoxHost> host = inBootLoader(busDir);
    ASSERT_TRUE(host);
    // Far less than the box's buffer holds: nothing forces these lines out.
    constexpr std::size_t kShortBurst = 100;
    for (std::size_t i = 0; i < kShortBurst; ++i)
        ASSERT_EQ(host->write(burstPacket(i)), Reply::accepted(burstPacket(i).size())) << "packet " << i;

    // No bound of its own, so a box that never writes the lines hangs here until the test's
    // timeout.
    ASSERT_TRUE(box.waitForLogWithoutBound(burstLine(kShortBurst - 1))) << "the box ended first";
    // Still running: it answers the next packet.
    EXPECT_EQ(host->write(burstPacket(kShortBurst)), Reply::accepted(burstPacket(kShortBurst).size()));

    // terminate() joins the reader, so log() now holds every line the box wrote.
    ASSERT_EQ(box.terminate(), 0);
    const std::vector<std::string> log = box.log();
    const auto first = std::find(log.begin(), log.end(), burstLine(0));
    ASSERT_NE(first, log.end()) << testing::PrintToString(log);
    std::vector<std::string> expected;
    // i runs to kShortBurst inclusive to include the extra packet sent after the wait.
    for (std::size_t i = 0; i <= kShortBurst; ++i)
        expected.push_back(burstLine(i));
    expected.push_back("boxsim box0: signal 15, exiting");
    expected.push_back("boxsim box0: stopped");
    EXPECT_EQ(std::vector<std::string>(first, log.end()), expected);
}

TEST(BoxsimProgram, ANameThatARunningBoxHoldsExitsOneSayingSoWithoutTheReadyFile)
{
    TempBus work;
    boxsim::Box other(testConfig(work.path()));
    other.start();
    const std::string ready = work.path() + "/ready";
    // The same folder the in-process box was given, so both want the default name box0 on one bus.
    Program program({"--bus", work.path(), "--ready-file", ready}, work.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitWithin(10s), 1);
    EXPECT_EQ(program.err(), "boxsim: name 'box0' is in use: a running box holds " + other.devicePath() +
                                 "; choose another --name\n");
    EXPECT_FALSE(std::filesystem::exists(ready));
    // The refused program left the running box as it was.
    EXPECT_EQ(other.mode(), boxsim::Mode::Application);
}

// A box keeps its name while it is off the bus: a second box of that name
// would otherwise be found in its place when it is looked for again.
TEST(BoxsimProgram, ANameIsStillInUseWhileItsBoxIsAway)
{
    // The first box is held away after the boot-loader command, so its name stays taken while no
    // device entry is present.
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    boxtest::BoxProcess first;
    ASSERT_TRUE(first.start(BOXSIM_PATH,
                            {"--bus", busDir, "--boot-delay", "0", "--hold-returns", "--ready-file",
                             work.file("first.ready")},
                            work.file("first.ready")));
    const std::string devicePath = classFolder(busDir, InterfaceClass::WinUsb) + "/box0";
    {
        BoxHost host(devicePath, InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    }
    // Waits on the log, not on the connection closing, to know the box is off the bus.
    ASSERT_TRUE(first.waitForLog("boxsim box0: left"));

    const std::string secondReady = work.file("second.ready");
    Program second({"--bus", busDir, "--ready-file", secondReady}, work.path());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exitWithin(10s), 1);
    EXPECT_EQ(second.err(),
              "boxsim: name 'box0' is in use: a running box holds " + devicePath + "; choose another --name\n");
    EXPECT_FALSE(std::filesystem::exists(secondReady));

    ASSERT_TRUE(first.signal(SIGUSR1));
    ASSERT_TRUE(first.waitForLog("boxsim box0: joined bootloader")) << "the first box gets its place back";
    std::optional<BoxHost> host = connectWithin(devicePath, InterfaceClass::WinUsb, 10s);
    ASSERT_TRUE(host);
    // Accepted means the first box is back in boot-loader mode at its old path.
    expectAccepted(*host, packet(0x100, 0, {1}));
    EXPECT_EQ(first.terminate(), 0);
}

// What keeps a box that is away from coming back.
struct RejoinSpoiler {
    const char* label;
    // Spoils the bus for the box named box0 while it is away; returns why it
    // cannot come back.
    std::string (*spoil)(const std::string& busDir);
};

void PrintTo(const RejoinSpoiler& c, std::ostream* os) { *os << c.label; }

class BoxsimRejoin : public testing::TestWithParam<RejoinSpoiler> {};

// Off the bus for good, it would serve no one: it exits 1, after writing its
// dump, rather than run on where no host can reach it.
TEST_P(BoxsimRejoin, ThatFailsEndsTheBoxWithExitOneSayingWhy)
{
    // Held away, the box cannot rejoin before the bus is spoilt; SIGUSR1 then releases it. It must
    // exit 1 with the reason on stderr, and log the failure, "stopped" and the dump in that order.
    TempBus work;
    const std::string busDir = work.path() + "/bus";
    const std::string ready = work.file("ready");
    const std::string dump = work.file("dump.hex");
    Program program({"--bus", busDir, "--boot-delay", "0", "--hold-returns", "--ready-file", ready, "--dump", dump},
                    work.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waitForFile(ready, 10s)) << program.err();
    {
        BoxHost host(classFolder(busDir, InterfaceClass::WinUsb) + "/box0", InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        EXPECT_TRUE(host.closedWithin(kWait));
    }
    const std::string reason = GetParam().spoil(busDir);
    // Held away until now, so the bus was spoilt while it was away.
    EXPECT_EQ(program.exitWithin(0ms), std::nullopt);
    program.signal(SIGUSR1);

    EXPECT_EQ(program.exitWithin(10s), 1) << "it ran on off the bus";
    EXPECT_EQ(program.err(), "boxsim: rejoin failed: " + reason + "\n");
    const std::string out = program.out();
    const std::string lines[] = {"boxsim box0: rejoin failed: " + reason + "\n", "boxsim box0: stopped\n",
                                 "boxsim box0: dump written to " + dump + "\n"};
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
        at = found;
    }
    // Only the Intel HEX end record: no packet was written before the box failed to return.
    EXPECT_EQ(readWholeFile(dump), ":00000001FF\n");
}

INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimRejoin,
    testing::Values(
        RejoinSpoiler{"BusFolderWritableByOthers",
                      [](const std::string& busDir) {
                          EXPECT_EQ(::chmod(busDir.c_str(), 0777), 0);
                          return "bus folder " + busDir + " refused: others may write to it (mode 0777)";
                      }},
        RejoinSpoiler{"BusFolderSwappedForALink",
                      [](const std::string& busDir) {
                          // The real folder is moved away and a link to it takes its name, so the
                          // path still leads to a working bus.
                          EXPECT_EQ(::rename(busDir.c_str(), (busDir + ".old").c_str()), 0);
                          EXPECT_EQ(::symlink((busDir + ".old").c_str(), busDir.c_str()), 0);
                          return "bus folder " + busDir + " refused: it is a symbolic link";
                      }},
        RejoinSpoiler{"NameTakenByAFolderNoDeviceMade",
                      [](const std::string& busDir) {
                          const std::string entry = classFolder(busDir, InterfaceClass::WinUsb) + "/box0";
                          // A folder at the device's entry name, which the box must not take for
                          // an entry of its own.
                          EXPECT_EQ(::mkdir(entry.c_str(), 0700), 0);
                          return "the name 'box0' is taken on the bus by " + entry +
                                 ", which no device made (remove it): " + std::strerror(EEXIST);
                      }}),
    [](const testing::TestParamInfo<RejoinSpoiler>& info) { return std::string(info.param.label); });

// A folder of its own for each program's output.
std::string outputFolder(const TempDir& work, const std::string& name)
{
    // Each program gets its own folder, so their stdout.txt and stderr.txt files do not overwrite
    // each other.
    const std::string folder = work.file(name);
    std::filesystem::create_directory(folder);
    return folder;
}

std::string channelName(std::uint32_t id)
{
    char name[32] = {};
    // An empty string when lanebusGetChannelName returns anything but 0, as it does after a
    // channel is gone.
    return lanebusGetChannelName(id, name, sizeof name) == 0 ? std::string(name) : std::string();
}

TEST(BoxsimProgram, ABoxKilledOnTheBusVanishesFromItAndANewBoxTakesItsName)
{
    TempBus work; // also the bus that the channel library enumerates
    // The successor must reuse exactly this name after the first box is killed.
    const std::string name = "Box_7.a-Z"; // every kind of character a name may hold
    const std::string devicePath = classFolder(work.path(), InterfaceClass::WinUsb) + "/" + name;
    auto start = [&](const std::string& label) {
        return std::make_unique<Program>(
            Arguments{"--bus", work.path(), "--name", name, "--ready-file", work.file(label + ".ready")},
            outputFolder(work, label));
    };

    const auto first = start("first");
    ASSERT_TRUE(waitForFile(work.file("first.ready"), 10s)) << first->err();
    // One running box enumerates as one channel.
    EXPECT_EQ(lanebusEnumerate(), 1);
    EXPECT_EQ(channelName(0), "MERO28B #0");

    const auto rival = start("rival");
    EXPECT_EQ(rival->exitWithin(10s), 1);
    EXPECT_NE(rival->err().find("name '" + name + "' is in use"), std::string::npos) << rival->err();
    EXPECT_EQ(lanebusEnumerate(), 1) << "the running box keeps its place";

    first->signal(SIGKILL);
    EXPECT_EQ(first->exitWithin(10s), 128 + SIGKILL);
    // SIGKILL gives the box no chance to remove its entry, yet enumeration must not count it.
    EXPECT_TRUE(std::filesystem::exists(devicePath)) << "a killed box leaves its entry behind";
    EXPECT_EQ(lanebusEnumerate(), 0) << "but it is not present";
    EXPECT_EQ(channelName(0), "");

    const auto successor = start("successor");
    // The successor takes the name over the leftover entry and reports nothing on stderr.
    ASSERT_TRUE(waitForFile(work.file("successor.ready"), 10s)) << successor->err();
    EXPECT_EQ(successor->err(), "");
    EXPECT_EQ(lanebusEnumerate(), 1);
    EXPECT_EQ(channelName(0), "MERO28B #0");
    BoxHost host(devicePath, InterfaceClass::WinUsb);
    EXPECT_TRUE(host.ready()) << "the new box answers at the old device path";

    successor->signal(SIGTERM);
    EXPECT_EQ(successor->exitWithin(10s), 0);
    EXPECT_EQ(lanebusEnumerate(), 0);
    // Shuts the channel library down after its use in this test.
    lanebusDeinitialize();
}

struct UnfitBus {
    const char* label;
    bool needsRoot;
    // Builds the folder inside the test's folder and returns the path given to --bus.
    std::function<std::string(const TempDir& work)> make; // returns the --bus folder
    const char* reason;
};

void PrintTo(const UnfitBus& c, std::ostream* os) { *os << c.label; }

class BoxsimBusFolder : public testing::TestWithParam<UnfitBus> {};

// Every case makes target, and the link cases point at it, so an empty target shows the box joined
// nothing there.
TEST_P(BoxsimBusFolder, IsRefusedWithAMessageNamingItAndExitOne)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    TempBus work;
    const std::string folder = GetParam().make(work);
    const std::string ready = work.file("ready");
    Program program({"--bus", folder, "--ready-file", ready}, work.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.exitWithin(10s), 1);
    EXPECT_EQ(program.err(), "boxsim: bus folder " + folder + " refused: " + GetParam().reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(ready));
    EXPECT_TRUE(std::filesystem::is_empty(work.file("target"))) << "nothing joined in it";
}

INSTANTIATE_TEST_SUITE_P(
    Boxsim, BoxsimBusFolder,
    testing::Values(
        UnfitBus{"AnotherUsers", true,
                 [](const TempDir& work) {
                     const std::string folder = work.file("target");
                     EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                     // Owned by another uid, the folder must be refused even when it is 0700.
                     EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     return folder;
                 },
                 "it belongs to uid 65534, not to this user (uid 0)"},
        UnfitBus{"WritableByAnyone", false,
                 [](const TempDir& work) {
                     const std::string folder = work.file("target");
                     EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
                     EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
                     return folder;
                 },
                 "others may write to it (mode 0777)"},
        UnfitBus{"ASymbolicLink", false,
                 [](const TempDir& work) {
                     EXPECT_EQ(::mkdir(work.file("target").c_str(), 0700), 0);
                     EXPECT_EQ(::symlink(work.file("target").c_str(), work.file("link").c_str()), 0);
                     return work.file("link");
                 },
                 "it is a symbolic link"},
        UnfitBus{"ASymbolicLinkWrittenWithATrailingSlash", false,
                 [](const TempDir& work) {
                     EXPECT_EQ(::mkdir(work.file("target").c_str(), 0700), 0);
                     EXPECT_EQ(::symlink(work.file("target").c_str(), work.file("link").c_str()), 0);
                     // With a trailing slash, path lookup resolves through the link to the folder,
                     // so this case shows the link is still seen and refused.
                     return work.file("link") + "/";
                 },
                 "it is a symbolic link"}),
    [](const testing::TestParamInfo<UnfitBus>& info) { return std::string(info.param.label); });

} // namespace
