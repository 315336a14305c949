// boxsim: the simulated box as a program, for tests in another process and
// for the demo. Every option maps onto boxsim::BoxConfig; see kHelp.
#include "boxsim/box.h"
#include "filewrite/file_replacement.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Help text that main prints to stdout, with exit 0, when --help is given. It is printed only if
// every argument parses: "--help --bogus" ends in a usage error with exit 2. The wording promises
// limits and exit codes that parse and run enforce, so the text and the code must be changed
// together.
const char kHelp[] =
    "Usage: boxsim [OPTION]...\n"
    "Simulates a KOVA40/MERO28 box on the simulated bus: present in application\n"
    "mode at start, it enters boot-loader mode on the boot-loader command, takes\n"
    "download packets into its flash, and returns to application mode on reset.\n"
    "Each event is printed to stdout as a line \"boxsim NAME: EVENT\".\n"
    "\n"
    "Options (VALUE may also be given as --option=VALUE; numbers are decimal or 0x-hex):\n"
    "  --bus DIR                      bus folder (default: $WINPORT_BUS_DIR, else\n"
    "                                 $XDG_RUNTIME_DIR/kovaflash-bus, else /tmp/kovaflash-bus-UID)\n"
    "  --class winusb|pipe            interface class: WinUSB (bulk IN 0x81, bulk OUT 0x02;\n"
    "                                 the default) or the pipe driver (PIPE00, PIPE01)\n"
    "  --name NAME                    entry name on the bus (default box0): letters, digits,\n"
    "                                 '.', '_' and '-', not starting with '.'; at most 247\n"
    "                                 characters\n"
    "  --boot-delay MS                time off the bus after the boot-loader command (default 1000)\n"
    "  --reset-delay MS               time off the bus after the reset command (default 1000)\n"
    "  --flash-start ADDR             lowest address packets may load (default 0)\n"
    "  --flash-end ADDR               first address past the flash (default 0x100000000)\n"
    "Fault modes:\n"
    "  --never-return-after-bootloader  leave on the boot-loader command and stay away\n"
    "  --never-return-after-reset       leave on the reset command and stay away\n"
    "  --vanish-after N               leave the bus for good after accepting N packets\n"
    "  --unplug-after N               once N packets have been accepted, leave the bus as if\n"
    "                                 the cable were pulled, and come back after the boot delay\n"
    "                                 in boot-loader mode with a new session, as if plugged in\n"
    "                                 again; only once\n"
    "  --fail-write N                 fail the Nth non-command write in boot-loader mode\n"
    "                                 with error 31, writing nothing\n"
    "  --refuse-open                  refuse every open of the box's sockets with error 5\n"
    "  --hold-returns                 once off the bus (after the boot-loader or reset command),\n"
    "                                 stay away until SIGUSR1, then come back when the delay is\n"
    "                                 over (at once if it is); later trips are not held\n"
    "Output and control:\n"
    "  --dump FILE                    at exit, write the programmed memory to FILE; a FILE\n"
    "                                 that cannot be written (a folder, a file this user may\n"
    "                                 not write, in a missing folder) is refused at start\n"
    "                                 (exit 1)\n"
    "  --dump-format hex|bin          hex (default): Intel HEX, LF line ends, data records of\n"
    "                                 up to 32 bytes, type 04 records when the upper address\n"
    "                                 bits change, end record :00000001FF.\n"
    "                                 bin: FILE is a folder (made when missing) holding one\n"
    "                                 file per run of consecutive addresses, named by its\n"
    "                                 first address as 8 uppercase hex digits plus .bin\n"
    "                                 (e.g. 0001F000.bin) and holding its bytes; older\n"
    "                                 files so named are removed first. The folder must be\n"
    "                                 this user's own and not a symbolic link, at start and\n"
    "                                 at exit\n"
    "  --exit-after-reset             exit 0 once the box is back in application mode after\n"
    "                                 a reset, writing the dump first\n"
    "  --ready-file FILE              once the box is on the bus, write its device path to FILE;\n"
    "                                 a FILE that cannot be written is refused at start (exit 1)\n"
    "  --log-flush batched|line       when lines are written. batched (the default): the line\n"
    "                                 of a non-command write the box answers (a packet taken\n"
    "                                 or refused, application data) may wait, with others, for\n"
    "                                 about 50 ms; any other line is written at once, after\n"
    "                                 those before it. line: each line is written before the\n"
    "                                 box answers the write that caused it, so a reader of\n"
    "                                 stdout that stops reading holds the box there\n"
    "  --help                         show this help and exit\n"
    "\n"
    "The boot-loader command in boot-loader mode starts a new session: the box leaves\n"
    "and comes back in boot-loader mode expecting sequence number 0; its flash keeps\n"
    "what was written until packets overwrite it.\n"
    "Refusals in boot-loader mode: error 87 for a malformed packet or unknown message,\n"
    "23 for a sound packet out of sequence; a write that arrives while the box is\n"
    "leaving the bus fails with 1167.\n"
    "Each output file is written under a fresh name beside it, then renamed over it: a\n"
    "symbolic link at its name is replaced, never followed.\n"
    "SIGTERM, SIGINT or SIGHUP: write the dump (if asked) and exit 0 (1 when the dump cannot\n"
    "be written). SIGUSR1: let a held box return.\n"
    "Lines still waiting are written before the box exits, whatever the reason, unless it\n"
    "is killed.\n"
    "Exit status: 0 done, 1 failure (e.g. a running box has the name, the bus folder is\n"
    "not this user's own, or the box cannot get back on the bus after leaving it; the dump\n"
    "is written first), 2 bad usage.\n";

// Breaks the build if the bus's longest entry name changes, because kHelp states 247 as a literal.
static_assert(simbus::kMaxEntryNameLength == 247, "kHelp gives the longest --name");

// Thrown for bad command lines, including box settings the Box constructor rejects. main catches
// it before std::exception, so it maps to exit 2 rather than 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Holds everything parse gathers. config goes to boxsim::Box; the other fields are handled in run
// and main. run adds config.onEvent before building the box.
struct Options {
    boxsim::BoxConfig config;
    std::string dumpPath;
    bool dumpBinary = false;
    bool exitAfterReset = false;
    bool holdReturns = false;
    std::string readyFile;
    bool flushEveryLine = false;
    bool help = false;
};

// Reads a decimal or 0x/0X hex number and checks it against the inclusive range low..high. For
// example, "0x1F" keeps digits "1F", parses them in base 16 to 31, and passes when 31 lies in
// range. A failure throws UsageError naming the option.
std::uint64_t parseNumber(const std::string& option, const std::string& text, std::uint64_t low,
                          std::uint64_t high)
{
    // Requires more than two characters, so a bare "0x" is taken as decimal and then rejected as
    // not a number.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // This check runs before strtoull because strtoull would also accept leading spaces and a '+'
    // or '-' sign. With a sign, "-1" would wrap to a huge value instead of being refused.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        throw UsageError(option + ": '" + text + "' is not a number");
    // strtoull sets errno only on failure, so a stale ERANGE from earlier would otherwise reject a
    // good number.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // ERANGE means the text exceeds unsigned long long. The bounds check then catches smaller
    // excess: "--flash-start 0x100000000" gives 4294967296, which is above 0xFFFFFFFF, and is
    // refused.
    if (errno == ERANGE || value < low || value > high)
        throw UsageError(option + ": " + text + " is out of range " + std::to_string(low) + ".." +
                         std::to_string(high));
    return value;
}

// The name ends up in a device path that the host prints and opens: only
// letters, digits, '.', '_' and '-', and no leading '.' (a hidden entry).
void checkEntryName(const std::string& name)
{
    // Tested first, so name.front() below always has a character to read.
    if (name.empty())
        throw UsageError("--name needs a name");
    if (name.size() > simbus::kMaxEntryNameLength)
        throw UsageError("--name: a name of " + std::to_string(name.size()) + " characters is longer than " +
                         std::to_string(simbus::kMaxEntryNameLength));
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed)
            throw UsageError("--name: '" + name + "' may hold only letters, digits, '.', '_' and '-'");
    }
    // Reached only when every character passed, so a name like ".a$" is reported for its '$'
    // rather than its leading '.'.
    if (name.front() == '.')
        throw UsageError("--name: '" + name + "' must not start with '.'");
}

// Walks argv once, in order. A repeated option overwrites its earlier value, and an unknown
// argument stops parsing at once. Checks that involve two options wait until all arguments are
// read.
Options parse(int argc, char** argv)
{
    Options o;
    // Only selects which wording the flash-range error uses.
    bool flashEndGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool hasValue = false;
        const std::size_t equals = option.find('=');
        // Only arguments beginning with "--" are split, and they are split at the first '='. So
        // "--bus=/a=b" gives option "--bus" and value "/a=b", while a separate value argument
        // containing '=' is left whole.
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
            hasValue = true;
        }
        // Without a joined value, this consumes the next argument by advancing the loop index, so
        // the loop does not read that argument as an option. The argument is taken as-is, even
        // when it begins with "--".
        auto takeValue = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                throw UsageError(option + " needs a value");
            return argv[++i];
        };
        // Rejects forms such as "--help=yes" for flags.
        auto noValue = [&] {
            if (hasValue)
                throw UsageError(option + " takes no value");
        };
        // 24 × 3600 × 1000 = 86,400,000 ms, the largest delay accepted.
        constexpr std::uint64_t kDayMs = 24ull * 3600 * 1000;
        if (option == "--help") {
            noValue();
            o.help = true;
        } else if (option == "--bus") {
            o.config.busDir = takeValue();
            // Catches "--bus=" and "--bus ''", which would otherwise leave the bus folder empty.
            if (o.config.busDir.empty())
                throw UsageError("--bus needs a folder");
        } else if (option == "--class") {
            const std::string cls = takeValue();
            if (cls == "winusb")
                o.config.interfaceClass = simbus::InterfaceClass::WinUsb;
            else if (cls == "pipe")
                o.config.interfaceClass = simbus::InterfaceClass::PipeDriver;
            else
                throw UsageError("--class: '" + cls + "' is neither winusb nor pipe");
        } else if (option == "--name") {
            o.config.entryName = takeValue();
            checkEntryName(o.config.entryName);
        } else if (option == "--boot-delay") {
            o.config.bootDelay = std::chrono::milliseconds(parseNumber(option, takeValue(), 0, kDayMs));
        } else if (option == "--reset-delay") {
            o.config.resetDelay = std::chrono::milliseconds(parseNumber(option, takeValue(), 0, kDayMs));
        } else if (option == "--flash-start") {
            // The range check already bounds the value to 32 bits, so the cast loses nothing.
            o.config.flashStart = static_cast<std::uint32_t>(parseNumber(option, takeValue(), 0, 0xFFFFFFFFu));
        } else if (option == "--flash-end") {
            // flashEnd keeps the full 64-bit value, so an end one past the last 32-bit address can
            // be expressed. The lower bound 1 keeps at least one address below it.
            o.config.flashEnd = parseNumber(option, takeValue(), 1, boxsim::kAddressSpaceEnd);
            flashEndGiven = true;
        } else if (option == "--never-return-after-bootloader") {
            noValue();
            o.config.neverReturnAfterBootloader = true;
        } else if (option == "--never-return-after-reset") {
            noValue();
            o.config.neverReturnAfterReset = true;
        } else if (option == "--vanish-after") {
            // A count of 0 is refused by the low bound of 1. The same holds for the two counts
            // below.
            o.config.vanishAfterPackets = static_cast<std::uint32_t>(parseNumber(option, takeValue(), 1, 0xFFFFFFFFu));
        } else if (option == "--unplug-after") {
            o.config.unplugAfterPackets = static_cast<std::uint32_t>(parseNumber(option, takeValue(), 1, 0xFFFFFFFFu));
        } else if (option == "--fail-write") {
            o.config.failWriteNumber = static_cast<std::uint32_t>(parseNumber(option, takeValue(), 1, 0xFFFFFFFFu));
        } else if (option == "--refuse-open") {
            noValue();
            o.config.refuseOpen = true;
        } else if (option == "--hold-returns") {
            noValue();
            o.holdReturns = true;
        } else if (option == "--dump") {
            o.dumpPath = takeValue();
            if (o.dumpPath.empty())
                throw UsageError("--dump needs a file name");
        } else if (option == "--dump-format") {
            const std::string format = takeValue();
            if (format != "hex" && format != "bin")
                throw UsageError("--dump-format: '" + format + "' is neither hex nor bin");
            // The last --dump-format given decides the format. The format also selects which check
            // checkOutputFiles makes and which writer runs at exit.
            o.dumpBinary = format == "bin";
        } else if (option == "--exit-after-reset") {
            noValue();
            o.exitAfterReset = true;
        } else if (option == "--log-flush") {
            const std::string flush = takeValue();
            if (flush != "batched" && flush != "line")
                throw UsageError("--log-flush: '" + flush + "' is neither batched nor line");
            o.flushEveryLine = flush == "line";
        } else if (option == "--ready-file") {
            o.readyFile = takeValue();
            if (o.readyFile.empty())
                throw UsageError("--ready-file needs a file name");
        } else {
            // Quotes the argument whole, including any "=value", since option may have been cut at
            // '='.
            throw UsageError("unknown argument '" + std::string(argv[i]) + "'");
        }
    }
    // Checked after the loop because the two options can come in either order. For example,
    // "--flash-start 0x2000 --flash-end 0x1000" is refused, as is a start given alone above the
    // default end.
    if (o.config.flashStart >= o.config.flashEnd)
        throw UsageError(flashEndGiven ? "--flash-start must lie below --flash-end"
                                       : "--flash-start must lie below 0x100000000");
    return o;
}

// Runs `write`; what it throws is told as the file of `option` that cannot
// be written, so that the user knows which of the files it is.
void writeFileOf(const char* option, const char* what, const std::string& path, const std::function<void()>& write)
{
    // Only std::runtime_error is caught and reworded. The result is still not a UsageError, so
    // main reports it with exit 1, as kHelp promises.
    try {
        write();
    } catch (const std::runtime_error& error) {
        // Produces messages such as "--dump: the dump cannot be written to out.hex: " followed by
        // the underlying reason.
        throw std::runtime_error(std::string(option) + ": " + what + " cannot be written to " + path + ": " +
                                 error.what());
    }
}

// Used both for the check at start and for the write at exit, so both report the dump the same
// way.
void writeDumpFile(const Options& o, const std::function<void()>& write)
{
    writeFileOf("--dump", "the dump", o.dumpPath, write);
}

void writeReadyFile(const Options& o, const std::function<void()>& write)
{
    writeFileOf("--ready-file", "the device path", o.readyFile, write);
}

// Files that cannot be written are refused before the box goes on the bus,
// not found out later: a dump at the end of a session, when its data would
// be lost; a ready-file only after the box has been on the bus.
void checkOutputFiles(const Options& o)
{
    // The check depends on the format: bin checks a folder target, hex checks a file target.
    // Neither writes any memory yet.
    if (!o.dumpPath.empty())
        writeDumpFile(o, [&] {
            if (o.dumpBinary)
                boxsim::checkBinarySegmentsFolder(o.dumpPath);
            else
                boxsim::checkIntelHexTarget(o.dumpPath);
        });
    if (!o.readyFile.empty())
        writeReadyFile(o, [&] { filewrite::checkReplaceable(o.readyFile); });
}

// Room for about 1300 packet lines between writes. Static: exit() writes
// what is left in it after main has returned.
char g_stdoutBuffer[64 * 1024];

// The steps run in this order: check output files, block signals before any box thread starts,
// buffer stdout, build and start the box, announce its path, then poll every 50 ms until a signal,
// a rejoin failure or the reset condition ends the loop. After the loop it stops the box, writes
// the dump and only then reports any failure.
int run(Options& o)
{
    checkOutputFiles(o);

    // Blocked before any thread exists, so every thread inherits the mask
    // and the signals arrive only through sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP); // a closed terminal ends the box as SIGTERM does
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of stdout that went away must not take the box with it.
    std::signal(SIGPIPE, SIG_IGN);

    // A box answering thousands of writes a second must not make a write(2)
    // of every line: the lines of answered writes wait in stdout's buffer for
    // the loop below, or for a line that a reader may be waiting for, which
    // goes out at once with them. stdio's lock keeps lines whole and in order
    // across the threads.
    std::setvbuf(stdout, g_stdoutBuffer, _IOFBF, sizeof g_stdoutBuffer);
    // Copied into the lambda, so the event callback does not depend on o.
    const std::string name = o.config.entryName;
    const bool flushEveryLine = o.flushEveryLine;
    o.config.onEvent = [name, flushEveryLine](const std::string& event, boxsim::EventKind kind) {
        std::printf("boxsim %s: %s\n", name.c_str(), event.c_str());
        // Write-kind lines stay in the buffer until the loop's next fflush or the next non-Write
        // line. Either one sends all waiting lines out together, in order.
        if (flushEveryLine || kind != boxsim::EventKind::Write)
            std::fflush(stdout);
    };
    // Held in an optional so a constructor exception can be caught and turned into UsageError
    // before any reference to the box exists.
    std::optional<boxsim::Box> made;
    try {
        made.emplace(o.config);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what()); // e.g. an entry name the bus cannot hold
    }
    boxsim::Box& box = *made;
    // Set before start, so the first trip off the bus is already held.
    box.holdReturns(o.holdReturns);
    try {
        box.start();
    } catch (const simbus::NameInUse& taken) {
        throw std::runtime_error("name '" + taken.name() + "' is in use: a running box holds " +
                                 taken.entryPath() + "; choose another --name");
    }
    // Flushed at once because this line is one a waiting reader may be looking for.
    std::printf("boxsim %s: device path %s\n", name.c_str(), box.devicePath().c_str());
    std::fflush(stdout);
    if (!o.readyFile.empty()) {
        // Complete when it appears, so a waiting test never reads half of it.
        const std::string text = box.devicePath() + "\n";
        // Written only after start, so the file holds the final device path.
        writeReadyFile(o, [&] { filewrite::replaceFile(o.readyFile, text.data(), text.size()); });
    }

    // Holding the failure rather than throwing it lets the dump still be written before the exit
    // with status 1.
    std::optional<std::string> failure;
    for (;;) {
        // So a waiting line waits one tick at most, even when the box is idle;
        // nothing waiting, nothing is written.
        std::fflush(stdout);
        // 50 × 1000 × 1000 ns is 50 ms. On timeout sigtimedwait returns -1, which matches no
        // signal below, so the status checks still run each tick.
        const timespec tick{0, 50 * 1000 * 1000};
        const int got = sigtimedwait(&signals, nullptr, &tick);
        // These signals end the loop normally. The dump is still written, and the exit status is 0
        // unless the dump fails.
        if (got == SIGTERM || got == SIGINT || got == SIGHUP) {
            std::printf("boxsim %s: signal %d, exiting\n", name.c_str(), got);
            break;
        }
        // This does not leave the loop. A held box may come back, and the status is checked in the
        // same pass.
        if (got == SIGUSR1) {
            box.holdReturns(false);
            std::printf("boxsim %s: signal %d, returns no longer held\n", name.c_str(), got);
        }
        const boxsim::Status status = box.status();
        if (!status.rejoinFailure.empty()) {
            // Off the bus for good: a box that runs on there serves no one.
            failure = "rejoin failed: " + status.rejoinFailure;
            break;
        }
        // Both conditions are needed. Once a reset is counted, the box is still off the bus until
        // the reset delay passes, and its mode becomes Application only when it is back.
        if (o.exitAfterReset && status.counts.resets > 0 && status.mode == boxsim::Mode::Application)
            break;
    }
    box.stop();
    if (!o.dumpPath.empty()) {
        // Copied into a local before the write, so the writers work on this snapshot.
        const boxsim::Flash flash = box.flash();
        writeDumpFile(o, [&] {
            if (o.dumpBinary)
                boxsim::writeBinarySegments(flash, o.dumpPath);
            else
                boxsim::writeIntelHex(flash, o.dumpPath);
        });
        // Printed only when writeDumpFile returned, since a failed write throws past this line.
        std::printf("boxsim %s: dump written to %s\n", name.c_str(), o.dumpPath.c_str());
    }
    // Sends any waiting lines before the possible throw below, so the event log is complete when
    // the error appears.
    std::fflush(stdout);
    // A rejoin failure surfaces here, after the dump, and main turns it into exit 1.
    if (failure)
        throw std::runtime_error(*failure);
    return 0;
}

} // namespace

// Gives exit 2 for usage errors, whether parse finds them or box construction does, exit 1 for any
// other std::exception, and otherwise run's result.
int main(int argc, char** argv)
{
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "boxsim: %s\nTry 'boxsim --help'.\n", error.what());
        return 2;
    }
    // Checked only after the whole command line parsed. Help then prints with no box built and no
    // output files touched.
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "boxsim: %s\nTry 'boxsim --help'.\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "boxsim: %s\n", error.what());
        return 1;
    }
}
