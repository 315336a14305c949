// The simulated KOVA40/MERO28 box: the firmware side of the update protocol,
// present on the simulated bus through a simbus::Device.
//
// What the host writes (one OUT transfer per message):
//   download packet   0x31 0x03 0x80 0x01, load address (u32 BE), n (u16 BE),
//                     sequence number (u8), n data bytes; 1 <= n <= 1009
//   boot-loader       0x10 0x02
//   end programming   0x10 0x01
//   reset             0x11
//
// How the box answers in boot-loader mode:
//   87 (ERROR_INVALID_PARAMETER)  a malformed packet (short, header, length
//                                 field, n out of range, address past 2^32 or
//                                 outside the flash window) or an unknown message
//   23 (ERROR_CRC)                a well-formed packet whose sequence number is
//                                 not the expected one (checked last)
// A refused packet does not advance the expected sequence number.
// Between deciding to leave the bus and being off it, writes fail with 1167
// (ERROR_DEVICE_NOT_CONNECTED), what the host sees once the box is gone.
//
// A boot-loader command in boot-loader mode starts a new session, as in
// application mode: the box leaves the bus and returns in boot-loader mode
// after the boot delay, expecting sequence number 0 and with no end of
// programming pending. So a host whose download broke off can start over.
// The flash keeps what was written until packets overwrite it, as flash does.
#pragma once

#include "boxsim/flash.h"
#include "simbus/device.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boxsim {

enum class Mode {
    Off,         // not started, or stopped
    Application, // on the bus, running the application
    BootLoader,  // on the bus, taking download packets
    Away,        // off the bus between modes; comes back after a delay
    Gone,        // off the bus for good (a fault mode)
};
// "off", "application", "bootloader", "away", "gone".
const char* modeName(Mode mode);

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorCrc = 23;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

constexpr std::size_t kPacketHeaderSize = 11;
constexpr std::size_t kMaxPacketData = 1009;
constexpr std::uint64_t kAddressSpaceEnd = 0x100000000ull;

// What an event tells, for a log that may write the frequent ones in batches.
enum class EventKind {
    Write,  // the answer to one non-command write: a packet taken, refused or
            // failed, application data, a write while leaving; one per host write
    Change, // anything else: a command, the box leaving, joining, stopping
};

struct BoxConfig {
    simbus::InterfaceClass interfaceClass = simbus::InterfaceClass::WinUsb;
    std::string entryName = "box0";
    std::string busDir; // empty: the simbus default
    std::chrono::milliseconds bootDelay{1000};  // off the bus after the boot-loader command
    std::chrono::milliseconds resetDelay{1000}; // off the bus after the reset command
    // Packets must lie in [flashStart, flashEnd); flashStart < flashEnd <= 2^32.
    std::uint32_t flashStart = 0;
    std::uint64_t flashEnd = kAddressSpaceEnd;

    // Fault modes.
    bool neverReturnAfterBootloader = false;
    bool neverReturnAfterReset = false;
    // After accepting this many download packets (since start) the box leaves
    // the bus for good. 0: never.
    std::uint32_t vanishAfterPackets = 0;
    // After accepting this many download packets (since start) the box leaves
    // the bus, as when its cable is pulled, and returns in boot-loader mode
    // with a new session after the boot delay, as when it is plugged in again.
    // Once: later packets do not reach the count again. 0: never.
    std::uint32_t unplugAfterPackets = 0;
    // The write of this non-command message in boot-loader mode (counted from 1
    // since start) fails with 31 as if lost on the way: nothing is written and
    // the sequence does not advance. 0: never.
    std::uint32_t failWriteNumber = 0;
    bool refuseOpen = false; // every open of every socket gets refuseOpenError
    std::uint32_t refuseOpenError = kErrorAccessDenied;

    // Told each event as it is logged, in order, with the box's lock held: it
    // must not call back into the Box.
    std::function<void(const std::string& event, EventKind kind)> onEvent;
};

struct Counts {
    std::uint64_t packetsAccepted = 0;
    std::uint64_t packetsRefused = 0;     // answered 87 or 23 in boot-loader mode
    std::uint64_t writesFailed = 0;       // the failWriteNumber fault
    std::uint64_t applicationWrites = 0;  // non-command writes in application mode
    std::uint64_t writesWhileLeaving = 0; // answered 1167
    std::uint64_t bootloaderCommands = 0; // seen, whatever the mode
    std::uint64_t endProgrammingCommands = 0;
    std::uint64_t resetCommands = 0;
    std::uint64_t ignoredCommands = 0;    // commands seen in the wrong mode
    std::uint64_t sessionRestarts = 0;    // boot-loader commands in boot-loader mode
    std::uint64_t unplugs = 0;            // the unplugAfterPackets fault
    std::uint64_t bootloaderEntries = 0;  // joins in boot-loader mode
    std::uint64_t resets = 0;             // joins in application mode after a reset
    std::uint64_t eventsDropped = 0;      // oldest log entries let go past the log's bound
};

struct Status {
    Mode mode = Mode::Off;
    Counts counts;
    std::uint8_t expectedSequence = 0;
    bool programmingDone = false; // end programming seen since the last boot-loader entry
    bool returnsHeld = false;     // see Box::holdReturns
    // From the moment the box decides to leave the bus until it is back on it,
    // gone for good, or away and held there: meanwhile a host may find its
    // entry still present or already gone, so what it sees depends on timing.
    bool inTransit = false;
    // Why the box could not get back on the bus after a trip, which left it
    // Gone; empty while it never failed to (since start).
    std::string rejoinFailure;
};

struct Segment {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

// Runs of consecutive addresses, in address order.
std::vector<Segment> segmentsOf(const Flash& flash);

// Intel HEX, LF line ends: data records of up to 32 bytes that never cross a
// 64 KiB boundary, an extended linear address record (type 04) whenever the
// upper 16 address bits differ from the last ones (0 at the start), and the
// end record ":00000001FF".
std::string intelHexOf(const Flash& flash);
// Throw std::runtime_error when the file cannot be written. The file is
// written under a fresh name beside `path` and renamed over it (see
// filewrite::FileReplacement), so a reader never sees half a dump and a link
// at `path` is replaced, not written through.
void writeIntelHex(const Flash& flash, const std::string& path);
// Binary with addresses: in `folder` (made when missing), one file per
// segment named by its address as 8 uppercase hex digits plus ".bin"
// (segmentFileName), holding the segment's bytes. Files so named that are
// already there are removed first, so the folder shows this dump alone.
// Each file is written as writeIntelHex writes its one. The folder must be
// this user's own and not a symbolic link (filewrite::openOwnFolder), and the
// files are removed and written in it as opened once, so that a link planted
// at its name never leads them into another folder.
void writeBinarySegments(const Flash& flash, const std::string& folder);
// Throw std::runtime_error, saying why, when writeIntelHex or
// writeBinarySegments could not write there now (the folder of the latter is
// made when missing), so that a program can refuse a dump at its start rather
// than lose it at its end; an existing file that this user may not write is
// refused too. Nothing written stays.
void checkIntelHexTarget(const std::string& path);
void checkBinarySegmentsFolder(const std::string& folder);
std::string segmentFileName(std::uint32_t address); // "0001F000.bin"

class Box {
public:
    // Checks the configuration (std::invalid_argument); does not join the bus.
    explicit Box(BoxConfig config);
    ~Box(); // stops
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // Joins the bus in application mode (as at power-on); flash and counts
    // are kept from any earlier run. Does nothing unless Off. Throws what
    // simbus::Device::join throws. From then on the box holds its name on the
    // bus, also while it is away, until it stops.
    void start();
    // Leaves the bus, lets go of its name and ends the control thread; the
    // box is Off. Safe to call more than once; must not be called from onEvent.
    void stop();

    Mode mode() const;
    Status status() const;
    Counts counts() const;
    // Events in order, oldest first; the most recent 65536 are kept.
    std::vector<std::string> log() const;
    Flash flash() const;
    std::string devicePath() const;

    // True once the status satisfies `predicate` (called with the box's lock
    // held); false on timeout.
    bool waitUntil(const std::function<bool(const Status&)>& predicate,
                   std::chrono::milliseconds timeout) const;
    bool waitForMode(Mode mode, std::chrono::milliseconds timeout) const;

    // While held, a box that has left the bus stays away (Mode::Away, not in
    // transit) until released, so that a test decides when it returns; once
    // released it returns when its delay is over, at once if it already is.
    void holdReturns(bool hold);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace boxsim
