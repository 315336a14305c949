/*
 * Runs the box firmware on the simulated bus. Each host OUT write arrives on a device thread
 * through the handler set in Impl's constructor, which takes mu and calls onOut: commands are
 * handled there, other writes in boot-loader mode go to onBootLoaderData and check, and sound
 * packets go into flash and advance the expected sequence. A leave that onOut decides on is stored
 * as Impl::trip and carried out by the control thread in controlLoop, which leaves the bus, waits
 * out the delay and any hold, and joins again. All state is guarded by mu, and every change is
 * logged through event, which wakes callers blocked in waitUntil. start joins the bus and spawns
 * the control thread; stop ends that thread and then releases the device.
 */
#include "boxsim/box.h"

#include "winport/bus_protocol.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace boxsim {

namespace {

constexpr std::uint8_t kPacketMagic[4] = {0x31, 0x03, 0x80, 0x01};
// Bound on the event deque; once it is passed, the oldest entry is dropped and counted in
// eventsDropped.
constexpr std::size_t kLogLimit = 65536;

enum class Command { None, BootLoader, EndProgramming, Reset };

// Only exact lengths match, so 0x10 0x02 0x00 is not a command: in boot-loader mode it falls
// through to check and is refused with 87 as "not a packet n=3".
Command commandOf(const std::uint8_t* data, std::size_t size)
{
    if (size == 2 && data[0] == 0x10 && data[1] == 0x02)
        return Command::BootLoader;
    if (size == 2 && data[0] == 0x10 && data[1] == 0x01)
        return Command::EndProgramming;
    if (size == 1 && data[0] == 0x11)
        return Command::Reset;
    return Command::None;
}

// A trip off the bus that the OUT handler decides on and the control thread
// carries out: the handler may not leave the bus itself.
struct Trip {
    // True ends in Mode::Gone, false in Mode::Away and then a rejoin in returnTo after delay.
    bool forGood;
    Mode returnTo;
    std::chrono::milliseconds delay;
};

// Why a packet is refused, or null when it is sound.
struct Refusal {
    std::string reason;
    std::uint32_t error;
};

// Called from Impl's member initializer, so a bad configuration throws before the device exists;
// flashStart 0x1000 with flashEnd 0x1000, for example, is refused.
simbus::DeviceConfig deviceConfigOf(const BoxConfig& config)
{
    if (config.flashEnd > kAddressSpaceEnd || config.flashStart >= config.flashEnd)
        throw std::invalid_argument("boxsim: the flash window needs flashStart < flashEnd <= 2^32");
    if (config.bootDelay.count() < 0 || config.resetDelay.count() < 0)
        throw std::invalid_argument("boxsim: negative delay");
    simbus::DeviceConfig device;
    device.interfaceClass = config.interfaceClass;
    device.entryName = config.entryName;
    device.busDir = config.busDir;
    device.endpoints = {{2, 0x81}, {2, 0x02}}; // bulk IN, bulk OUT
    return device;
}

// Every argument is passed as unsigned long long, so patterns must use only %llu or %llX, and any
// they do not name are ignored; snprintf cuts the text at 127 characters.
std::string format(const char* pattern, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

} // namespace

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::Off:
        return "off";
    case Mode::Application:
        return "application";
    case Mode::BootLoader:
        return "bootloader";
    case Mode::Away:
        return "away";
    case Mode::Gone:
        return "gone";
    }
    return "?";
}

struct Box::Impl {
    explicit Impl(BoxConfig cfg);

    const BoxConfig config;

    mutable std::mutex mu;
    mutable std::condition_variable changed; // observers: every event
    std::condition_variable wake;            // the control thread: a trip or stop
    // mode is what observers see, Away and Gone included; running is the mode onOut serves, and it
    // changes only when the control thread rejoins.
    Mode mode = Mode::Off;                   // as observed
    Mode running = Mode::Application;        // what the handler serves while accepting
    bool accepting = false;                  // false once a trip is decided on
    bool stopping = false;
    bool returnsHeld = false;
    std::string rejoinFailure;
    std::optional<Trip> trip;
    std::uint8_t expectedSequence = 0;
    bool programmingDone = false;
    // Counts refused and failed writes too, and is never reset, not even by start or a new
    // session, so failWriteNumber counts from the first start.
    std::uint64_t bootLoaderWrites = 0; // non-command writes in boot-loader mode, for failWriteNumber
    Counts counts;
    std::deque<std::string> events;
    Flash flash;

    std::mutex lifecycle; // one start()/stop() at a time
    std::thread control;
    // Last, so it goes first: its threads run the handler, which uses the above.
    simbus::Device device;

    void event(std::string text, EventKind kind = EventKind::Change);
    Status statusLocked() const;
    void decideTrip(const Trip& t);
    void ignored(const char* command);
    simbus::OutReply onOut(const std::uint8_t* data, std::size_t size);
    simbus::OutReply onBootLoaderData(const std::uint8_t* data, std::size_t size);
    std::optional<Refusal> check(const std::uint8_t* data, std::size_t size) const;
    void controlLoop();
};

// config is declared before device, so it is already set when deviceConfigOf reads it; reordering
// the members would break this.
Box::Impl::Impl(BoxConfig cfg) : config(std::move(cfg)), device(deviceConfigOf(config))
{
    if (config.refuseOpen) {
        const bool pipe = config.interfaceClass == simbus::InterfaceClass::PipeDriver;
        const std::vector<std::string> names =
            pipe ? std::vector<std::string>{winport::bus::kReadPipeName, winport::bus::kWritePipeName}
                 : std::vector<std::string>{winport::bus::kDeviceFileName, winport::bus::endpointSocketName(0x81),
                                            winport::bus::endpointSocketName(0x02)};
        for (const std::string& name : names)
            device.refuseOpen(name, config.refuseOpenError);
    }
    // Holding mu here means onOut and everything it calls run under mu, which is why controlLoop
    // must drop mu around device.leave.
    device.setOutHandler([this](std::uint8_t, const std::uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mu);
        return onOut(data, size);
    });
}

// Under mu.
void Box::Impl::event(std::string text, EventKind kind)
{
    // The hook sees the event before it is stored, and mu is still held.
    if (config.onEvent)
        config.onEvent(text, kind);
    events.push_back(std::move(text));
    // For example, the 65537th event pushes out the first and raises eventsDropped to 1.
    if (events.size() > kLogLimit) {
        events.pop_front();
        ++counts.eventsDropped;
    }
    changed.notify_all();
}

Status Box::Impl::statusLocked() const
{
    Status s;
    s.mode = mode;
    s.counts = counts;
    s.expectedSequence = expectedSequence;
    s.programmingDone = programmingDone;
    s.returnsHeld = returnsHeld;
    // While accepting is false, Application or BootLoader means leaving and an unheld Away means
    // coming back; Gone and Off are never in transit.
    s.rejoinFailure = rejoinFailure;
    // Not accepting while on the bus means leaving; away means coming back.
    s.inTransit = !accepting && (mode == Mode::Application || mode == Mode::BootLoader ||
                                 (mode == Mode::Away && !returnsHeld));
    return s;
}

// Clearing accepting at once makes the next host write fail with 1167 before the control thread
// even wakes, so at most one trip is pending at a time.
void Box::Impl::decideTrip(const Trip& t)
{
    accepting = false;
    trip = t;
    wake.notify_all();
}

void Box::Impl::ignored(const char* command)
{
    ++counts.ignoredCommands;
    event(std::string("ignored ") + command);
}

simbus::OutReply Box::Impl::onOut(const std::uint8_t* data, std::size_t size)
{
    const auto all = static_cast<std::uint32_t>(size);
    // Checked before the command is parsed, so commands sent while leaving are refused with 1167
    // as well.
    if (!accepting) {
        ++counts.writesWhileLeaving;
        event(format("refused n=%llu while leaving (error %llu)", size, kErrorDeviceNotConnected), EventKind::Write);
        return simbus::OutReply::fail(kErrorDeviceNotConnected);
    }
    // Uses running rather than mode.
    const bool bootLoader = running == Mode::BootLoader;
    switch (commandOf(data, size)) {
    case Command::BootLoader:
        ++counts.bootloaderCommands;
        if (bootLoader) {
            // A host starting over after a broken-off download: a session
            // that kept the old sequence would refuse its every packet.
            ++counts.sessionRestarts;
            event(format("bootloader: new session (expected sequence was %llu)", expectedSequence));
        } else {
            event("bootloader");
        }
        // The command is accepted in full, and the leave happens later on the control thread.
        decideTrip({config.neverReturnAfterBootloader, Mode::BootLoader, config.bootDelay});
        return simbus::OutReply::accept(all);
    case Command::EndProgramming:
        ++counts.endProgrammingCommands;
        if (bootLoader) {
            programmingDone = true;
            event("end-programming");
        } else {
            ignored("end-programming");
        }
        return simbus::OutReply::accept(all);
    case Command::Reset:
        ++counts.resetCommands;
        if (bootLoader) {
            event("reset");
            decideTrip({config.neverReturnAfterReset, Mode::Application, config.resetDelay});
        } else {
            ignored("reset");
        }
        return simbus::OutReply::accept(all);
    case Command::None:
        break;
    }
    if (bootLoader)
        return onBootLoaderData(data, size);
    // The application takes whatever it is sent.
    ++counts.applicationWrites;
    event(format("application data n=%llu", size), EventKind::Write);
    return simbus::OutReply::accept(all);
}

std::optional<Refusal> Box::Impl::check(const std::uint8_t* data, std::size_t size) const
{
    // The checks run in a fixed order, and the first failure is the one reported.
    if (size < kPacketHeaderSize)
        return Refusal{format("not a packet n=%llu", size), kErrorInvalidParameter};
    for (std::size_t i = 0; i < sizeof kPacketMagic; ++i)
        if (data[i] != kPacketMagic[i])
            return Refusal{format("bad header byte %llu: 0x%02llX", i, data[i]), kErrorInvalidParameter};
    // Big-endian: the bytes 00 01 F0 00 give 0x0001F000.
    const std::uint32_t address = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                                  std::uint32_t{data[6]} << 8 | data[7];
    const std::size_t length = std::size_t{data[8]} << 8 | data[9];
    const std::uint8_t sequence = data[10];
    // For a 15-byte write, the field must read 4.
    if (length != size - kPacketHeaderSize)
        return Refusal{format("length field %llu with %llu data bytes", length, size - kPacketHeaderSize),
                       kErrorInvalidParameter};
    // An 11-byte write with a length field of 0 passes the check above and is refused here.
    if (length == 0 || length > kMaxPacketData)
        return Refusal{format("length %llu out of range", length), kErrorInvalidParameter};
    // Computed in 64 bits: 0xFFFFFF00 with n=256 ends exactly at 2^32 and passes, while n=257 is
    // refused instead of wrapping to 1.
    const std::uint64_t end = std::uint64_t{address} + length;
    if (end > kAddressSpaceEnd)
        return Refusal{format("address overflow addr=0x%08llX n=%llu", address, length), kErrorInvalidParameter};
    // end is 64-bit, so a flashEnd of 2^32 works here.
    if (address < config.flashStart || end > config.flashEnd)
        return Refusal{format("outside the flash window addr=0x%08llX n=%llu", address, length),
                       kErrorInvalidParameter};
    // Last, so 23 means exactly "sound packet, wrong place in the stream".
    if (sequence != expectedSequence)
        return Refusal{format("sequence %llu, expected %llu", sequence, expectedSequence), kErrorCrc};
    return std::nullopt;
}

simbus::OutReply Box::Impl::onBootLoaderData(const std::uint8_t* data, std::size_t size)
{
    ++bootLoaderWrites;
    // The fault comes before check, so the chosen write fails with 31 even when it is malformed,
    // and neither flash nor the sequence changes.
    if (config.failWriteNumber != 0 && bootLoaderWrites == config.failWriteNumber) {
        ++counts.writesFailed;
        event(format("failed write n=%llu (fault, error %llu)", size, kErrorGenFailure), EventKind::Write);
        return simbus::OutReply::fail(kErrorGenFailure);
    }
    if (const std::optional<Refusal> refusal = check(data, size)) {
        ++counts.packetsRefused;
        event("refused packet: " + refusal->reason + format(" (error %llu)", refusal->error), EventKind::Write);
        return simbus::OutReply::fail(refusal->error);
    }
    // check has already confirmed the header and the length, so these reads stay inside the write.
    const std::uint32_t address = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                                  std::uint32_t{data[6]} << 8 | data[7];
    const std::size_t length = size - kPacketHeaderSize;
    flash.write(address, data + kPacketHeaderSize, length);
    ++counts.packetsAccepted;
    // Once check has passed, the logged expectedSequence is this packet's own sequence number.
    event(format("packet seq=%llu addr=0x%08llX n=%llu", expectedSequence, address, length), EventKind::Write);
    ++expectedSequence; // wraps at 256
    // If both faults fall on the same packet, vanishing wins. packetsAccepted only grows and is
    // kept across starts, so each equality holds for one packet at most.
    if (config.vanishAfterPackets != 0 && counts.packetsAccepted == config.vanishAfterPackets) {
        decideTrip({true, Mode::Application, std::chrono::milliseconds(0)});
    } else if (config.unplugAfterPackets != 0 && counts.packetsAccepted == config.unplugAfterPackets) {
        ++counts.unplugs;
        event(format("unplugged after %llu packets", counts.packetsAccepted));
        decideTrip({false, Mode::BootLoader, config.bootDelay});
    }
    return simbus::OutReply::accept(static_cast<std::uint32_t>(size));
}

// Holds mu throughout, except while device.leave runs.
void Box::Impl::controlLoop()
{
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        wake.wait(lock, [this] { return stopping || trip.has_value(); });
        if (stopping)
            return;
        // The trip is taken and cleared while mu is held, so the loop carries it out once.
        const Trip t = *trip;
        trip.reset();
        // Not under mu: leave() waits for the device's threads, whose handler takes mu.
        lock.unlock();
        device.leave();
        lock.lock();
        // stop may have come while mu was released.
        if (stopping)
            return;
        // Gone is final until stop: accepting stays false and the loop goes back to waiting.
        if (t.forGood) {
            mode = Mode::Gone;
            event("gone");
            continue;
        }
        mode = Mode::Away;
        event("left");
        // Returns true only when stopping; a zero delay falls straight through.
        if (wake.wait_for(lock, t.delay, [this] { return stopping; }))
            return;
        // Held returns keep the box here, Away and not in transit, until holdReturns(false) or
        // stop.
        wake.wait(lock, [this] { return stopping || !returnsHeld; });
        if (stopping)
            return;
        // The session is set before join, so the first write served after the rejoin sees sequence
        // 0 and no end of programming.
        running = t.returnTo;
        accepting = true;
        if (running == Mode::BootLoader) {
            expectedSequence = 0;
            programmingDone = false;
        }
        // Under mu, so no host write is served before the mode and log say
        // the box is back; join() does not wait for the device's threads.
        try {
            device.join();
        } catch (const std::exception& error) {
            // A failed rejoin leaves the box Gone for good, with the reason kept in rejoinFailure.
            accepting = false;
            mode = Mode::Gone;
            rejoinFailure = error.what();
            event("rejoin failed: " + rejoinFailure);
            continue;
        }
        mode = running;
        if (running == Mode::BootLoader)
            ++counts.bootloaderEntries;
        else
            ++counts.resets;
        event(std::string("joined ") + modeName(running));
    }
}

Box::Box(BoxConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Box::~Box()
{
    stop();
}

// Runs under lifecycle, so a concurrent stop cannot interleave with it.
void Box::start()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> life(d.lifecycle);
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (d.mode != Mode::Off)
            return;
        d.running = Mode::Application;
        d.accepting = true;
        d.stopping = false;
        d.rejoinFailure.clear();
        d.trip.reset();
        // Under mu, as in controlLoop: the first write finds the mode set.
        try {
            // If join throws, mode stays Off and the error goes to the caller.
            d.device.join();
        } catch (...) {
            d.accepting = false;
            throw;
        }
        d.mode = Mode::Application;
        d.event("joined application");
    }
    try {
        // If the thread cannot be created, the device is released and the box goes back to Off, so
        // start can be tried again.
        d.control = std::thread([&d] { d.controlLoop(); });
    } catch (...) {
        d.device.release();
        std::lock_guard<std::mutex> lock(d.mu);
        d.accepting = false;
        d.mode = Mode::Off;
        throw;
    }
}

void Box::stop()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> life(d.lifecycle);
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Returns at once only when Off with no control thread, which makes repeated calls
        // harmless.
        if (d.mode == Mode::Off && !d.control.joinable())
            return;
        d.stopping = true;
        d.accepting = false;
        d.wake.notify_all();
    }
    // Joined without mu, because the loop needs mu to see stopping and return.
    if (d.control.joinable())
        d.control.join();
    // Released only after the control thread has ended, so no leave or join can run during or
    // after the release.
    d.device.release();
    std::lock_guard<std::mutex> lock(d.mu);
    // A trip decided but never carried out is dropped.
    d.trip.reset();
    d.mode = Mode::Off;
    d.event("stopped");
}

Mode Box::mode() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->mode;
}

Status Box::status() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->statusLocked();
}

Counts Box::counts() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counts;
}

std::vector<std::string> Box::log() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->events.begin(), impl_->events.end()};
}

Flash Box::flash() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->flash;
}

std::string Box::devicePath() const
{
    return impl_->device.devicePath();
}

bool Box::waitUntil(const std::function<bool(const Status&)>& predicate, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The predicate is checked first at once, then again after each notify of changed, spurious
    // wakeups included, until the timeout.
    return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->statusLocked()); });
}

bool Box::waitForMode(Mode wanted, std::chrono::milliseconds timeout) const
{
    return waitUntil([wanted](const Status& s) { return s.mode == wanted; }, timeout);
}

void Box::holdReturns(bool hold)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->returnsHeld = hold;
    // Wakes the control thread waiting on the hold; a hold set during the delay does not shorten
    // the delay, it only keeps the box away afterwards.
    impl_->wake.notify_all();
    impl_->changed.notify_all(); // the status changed with it
}

} // namespace boxsim
