// The box's modes: leaving the bus on the boot-loader and reset commands and
// coming back in the other mode after the delay, commands in the wrong mode,
// and stopping it whatever it is doing.
#include "box_host.h"

#include "boxsim/box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using boxsim::Box;
using boxsim::Mode;
using simbus::InterfaceClass;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

// Wraps the interface class so that each parameterised case prints and names itself through
// className.
struct ClassCase {
    InterfaceClass cls;
};

void PrintTo(const ClassCase& c, std::ostream* os)
{
    *os << className(c.cls);
}

// Runs each mode test once per interface class, as set up by the instantiation below.
class BoxModes : public testing::TestWithParam<ClassCase> {};

TEST_P(BoxModes, BootLoaderCommandLeavesTheBusAndReturnsInBootLoaderModeAfterTheDelay)
{
    const InterfaceClass cls = GetParam().cls;
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path(), cls);
    // Made longer than the test default so that the elapsed-time check after the return measures a
    // real delay.
    config.bootDelay = 150ms;
    Box box(config);
    EXPECT_EQ(box.mode(), Mode::Off);
    // A throwaway connection; before start the box has no entry on the bus, so it cannot be
    // greeted.
    EXPECT_FALSE(BoxHost(box.devicePath(), cls).ready()) << "not on the bus before start";
    box.start();
    EXPECT_EQ(box.mode(), Mode::Application);

    BoxHost host(box.devicePath(), cls);
    ASSERT_TRUE(host.ready());
    // Taken before the command is sent, so the elapsed time measured later covers the whole trip
    // away, the delay included.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    // After accepting, the box closes the host's connection itself; closedWithin is true only when
    // nothing was sent before the close.
    EXPECT_TRUE(host.closedWithin(kWait)) << "leaving closes the host's connection";
    // While away the socket entry is removed, so a fresh connect fails with ENOENT rather than
    // timing out.
    EXPECT_EQ(BoxHost(box.devicePath(), cls).connectError(), ENOENT) << "the entry is gone while away";
    EXPECT_TRUE(box.waitForMode(Mode::Away, kWait));

    ASSERT_TRUE(box.waitForMode(Mode::BootLoader, kWait)) << boxsim::modeName(box.mode());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, config.bootDelay);
    BoxHost again(box.devicePath(), cls);
    EXPECT_TRUE(again.ready());
    const boxsim::Status status = box.status();
    EXPECT_EQ(status.counts.bootloaderCommands, 1u);
    EXPECT_EQ(status.counts.bootloaderEntries, 1u);
    // Each entry into boot-loader mode starts a session that expects sequence 0.
    EXPECT_EQ(status.expectedSequence, 0);
    // The log records each join, command and departure in order; any extra or reordered step
    // breaks this equality.
    EXPECT_EQ(box.log(), (Strings{"joined application", "bootloader", "left", "joined bootloader"}));
}

TEST_P(BoxModes, EndProgrammingAndResetReturnToApplicationModeAndTheNextEntryStartsAtSequenceZero)
{
    const InterfaceClass cls = GetParam().cls;
    TempBus bus;
    Box box(testConfig(bus.path(), cls));
    box.start();
    {
        // The host lives only in this scope, so its socket is closed before the box's return is
        // awaited.
        BoxHost host = enterBootLoader(box, cls);
        // Sequence numbers 0 then 1 fill bytes 0x100 to 0x102.
        expectAccepted(host, packet(0x100, 0, {1, 2}));
        expectAccepted(host, packet(0x102, 1, {3}));
        EXPECT_FALSE(box.status().programmingDone);
        EXPECT_EQ(host.write(kEndProgrammingCommand), Reply::accepted(2));
        EXPECT_TRUE(box.status().programmingDone);
        EXPECT_EQ(box.mode(), Mode::BootLoader) << "end programming alone does not leave";
        // The reset is one byte long, so it is accepted with 1; the box then leaves and closes
        // this connection.
        EXPECT_EQ(host.write(kResetCommand), Reply::accepted(1));
        EXPECT_TRUE(host.closedWithin(kWait));
    }
    // Requiring the reset count as well as the mode means the wait cannot end on application mode
    // reached any other way.
    const auto backAfterReset = [](const boxsim::Status& s) {
        return s.mode == Mode::Application && s.counts.resets == 1;
    };
    ASSERT_TRUE(box.waitUntil(backAfterReset, kWait));
    EXPECT_TRUE(BoxHost(box.devicePath(), cls).ready());
    EXPECT_EQ(box.log(), (Strings{"joined application", "bootloader", "left", "joined bootloader",
                                  "packet seq=0 addr=0x00000100 n=2", "packet seq=1 addr=0x00000102 n=1",
                                  "end-programming", "reset", "left", "joined application"}));

    // A second update starts afresh.
    BoxHost host = enterBootLoader(box, cls);
    EXPECT_EQ(box.status().expectedSequence, 0);
    EXPECT_FALSE(box.status().programmingDone);
    // Sequence 0 is accepted again because the new session restarted the count.
    expectAccepted(host, packet(0x101, 0, {9}));
    // Flash survives reset and re-entry: 0x100 and 0x102 keep their first-session bytes, and 0x101
    // goes from 2 to 9.
    EXPECT_EQ(box.flash(), (boxsim::Flash{{0x100, 1}, {0x101, 9}, {0x102, 3}}));
    EXPECT_EQ(box.counts().bootloaderEntries, 2u);
}

// A host whose download broke off starts over with the boot-loader command;
// a box that kept its old session would refuse every packet from sequence 0 on.
TEST_P(BoxModes, BootLoaderCommandInBootLoaderModeStartsANewSessionKeepingTheFlash)
{
    const InterfaceClass cls = GetParam().cls;
    TempBus bus;
    Box box(testConfig(bus.path(), cls));
    box.start();
    {
        BoxHost host = enterBootLoader(box, cls);
        expectAccepted(host, packet(0x100, 0, {1, 2}));
        expectAccepted(host, packet(0x102, 1, {3}));
        EXPECT_EQ(host.write(kEndProgrammingCommand), Reply::accepted(2));
        // Two accepted packets leave the box expecting sequence 2; ASSERT stops the test if that
        // setup failed.
        ASSERT_EQ(box.status().expectedSequence, 2);
        ASSERT_TRUE(box.status().programmingDone);

        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        // Checked right after the answer: the box has already marked itself in transit by the time
        // it answers.
        EXPECT_TRUE(box.status().inTransit) << "decided before the write was answered";
        EXPECT_TRUE(host.closedWithin(kWait)) << "it leaves the bus";
    }
    // The entry count of 2 tells the second return apart from the first entry, and !inTransit
    // waits for the trip to be over.
    const auto backInBootLoader = [](const boxsim::Status& s) {
        return !s.inTransit && s.mode == Mode::BootLoader && s.counts.bootloaderEntries == 2;
    };
    ASSERT_TRUE(box.waitUntil(backInBootLoader, kWait)) << boxsim::modeName(box.mode());
    const boxsim::Status status = box.status();
    EXPECT_EQ(status.expectedSequence, 0);
    EXPECT_FALSE(status.programmingDone);
    EXPECT_EQ(status.counts.sessionRestarts, 1u);
    // A boot-loader command in boot-loader mode counts as a session restart, not as an ignored
    // command.
    EXPECT_EQ(status.counts.ignoredCommands, 0u);
    EXPECT_EQ(box.flash(), (boxsim::Flash{{0x100, 1}, {0x101, 2}, {0x102, 3}})) << "written flash stays";

    BoxHost host(box.devicePath(), cls);
    ASSERT_TRUE(host.ready());
    // Sequence 2 would have been next in the old session; the new session expects 0, so this
    // packet is refused with kErrorCrc.
    EXPECT_EQ(host.write(packet(0x103, 2, {4})), Reply::failed(boxsim::kErrorCrc)) << "the old place is gone";
    expectAccepted(host, packet(0x101, 0, {9}));
    EXPECT_EQ(box.flash(), (boxsim::Flash{{0x100, 1}, {0x101, 9}, {0x102, 3}})) << "overwritten";
    EXPECT_EQ(box.log(), (Strings{"joined application", "bootloader", "left", "joined bootloader",
                                  "packet seq=0 addr=0x00000100 n=2", "packet seq=1 addr=0x00000102 n=1",
                                  "end-programming", "bootloader: new session (expected sequence was 2)", "left",
                                  "joined bootloader", "refused packet: sequence 2, expected 0 (error 23)",
                                  "packet seq=0 addr=0x00000101 n=1"}));
}

// Each suite name gets the class name as its suffix through className.
INSTANTIATE_TEST_SUITE_P(Box, BoxModes,
                         testing::Values(ClassCase{InterfaceClass::WinUsb}, ClassCase{InterfaceClass::PipeDriver}),
                         [](const testing::TestParamInfo<ClassCase>& info) { return className(info.param.cls); });

// Uses the default WinUsb class from testConfig, since only application-mode handling is checked.
TEST(BoxModes, CommandsInTheWrongModeAreAcceptedAndIgnored)
{
    TempBus bus;
    Box box(testConfig(bus.path()));
    box.start();
    {
        BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        // In application mode, end-programming and reset are answered as accepted with their
        // lengths, then ignored.
        EXPECT_EQ(host.write(kEndProgrammingCommand), Reply::accepted(2));
        EXPECT_EQ(host.write(kResetCommand), Reply::accepted(1));
        // The application takes anything, even what looks like a packet.
        EXPECT_EQ(host.write({0x42}), Reply::accepted(1));
        const Bytes packetLike = packet(0x10, 0, {1, 2, 3});
        // An 11-byte header plus 3 data bytes makes 14, which is the n=14 in the log below.
        EXPECT_EQ(host.write(packetLike), Reply::accepted(packetLike.size()));
        EXPECT_EQ(box.mode(), Mode::Application);
        // 100 ms is enough to see that no close follows, and the test stays short.
        EXPECT_FALSE(host.closedWithin(100ms)) << "an ignored reset must not leave the bus";
    }
    // Application-mode writes never reach flash, not even one that looks like a packet.
    EXPECT_TRUE(box.flash().empty());

    const boxsim::Counts counts = box.counts();
    // The two ignored commands are end-programming and reset; the two application writes are 0x42
    // and the packet-like message.
    EXPECT_EQ(counts.ignoredCommands, 2u);
    EXPECT_EQ(counts.endProgrammingCommands, 1u);
    EXPECT_EQ(counts.resetCommands, 1u);
    EXPECT_EQ(counts.applicationWrites, 2u);
    EXPECT_EQ(box.log(), (Strings{"joined application", "ignored end-programming", "ignored reset",
                                  "application data n=1", "application data n=14"}));
}

TEST(BoxModes, WritesAfterTheBoxDecidedToLeaveAreNeverTaken)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    // A long boot delay keeps the box away, so the checks below cannot race a return.
    config.bootDelay = 10s; // stays away for the rest of the test
    Box box(config);
    box.start();
    BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
    ASSERT_TRUE(host.ready());
    // Both queued before the box acts on the first.
    host.send(kBootLoaderCommand);
    host.send({0x42});
    EXPECT_EQ(host.reply(), Reply::accepted(2));
    const Reply second = host.reply();
    // The second write is either refused with kErrorDeviceNotConnected or met with the close,
    // depending on whether the box answered before leaving.
    EXPECT_TRUE(second == Reply::failed(boxsim::kErrorDeviceNotConnected) || second == Reply::closed())
        << testing::PrintToString(second);
    EXPECT_TRUE(box.waitForMode(Mode::Away, kWait));
    // Zero proves the 0x42 write was not taken as application data.
    EXPECT_EQ(box.counts().applicationWrites, 0u);
}

TEST(BoxModes, StopEndsAWaitOffTheBusAndStartPowersOnInApplicationModeKeepingTheFlash)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    // A 60 s reset delay keeps the box away, so stop() has a long wait to cut short.
    config.resetDelay = 60s;
    Box box(config);
    box.start();
    {
        BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);
        expectAccepted(host, packet(0x20, 0, {5, 6}));
        EXPECT_EQ(host.write(kResetCommand), Reply::accepted(1));
    }
    // The reset takes the box off the bus, and it stays away for the long delay.
    ASSERT_TRUE(box.waitForMode(Mode::Away, kWait));

    const auto before = std::chrono::steady_clock::now();
    box.stop();
    // Under 5 s shows stop() broke off the 60 s wait instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "stop must not wait out the delay";
    EXPECT_EQ(box.mode(), Mode::Off);
    // Once stopped, the box has no entry on the bus, just as while away.
    EXPECT_EQ(BoxHost(box.devicePath(), InterfaceClass::WinUsb).connectError(), ENOENT);
    box.stop(); // again: nothing to do

    // Start always powers on in application mode, even though the box was stopped on its way to a
    // reset.
    box.start();
    EXPECT_EQ(box.mode(), Mode::Application);
    EXPECT_TRUE(BoxHost(box.devicePath(), InterfaceClass::WinUsb).ready());
    // The packet {5, 6} at 0x20 is still in flash after stop and start.
    EXPECT_EQ(box.flash(), (boxsim::Flash{{0x20, 5}, {0x21, 6}}));
    const Strings log = box.log();
    ASSERT_GE(log.size(), 2u);
    // Only the last two entries are checked, since the earlier log depends on the trip through
    // boot-loader mode.
    EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{"stopped", "joined application"}));
}

// Where the first box of a name is when a second one of that name starts.
struct FirstBox {
    // Names the test case.
    const char* label;
    // When true, the first box is sent away before the second box starts.
    bool away;
};

void PrintTo(const FirstBox& c, std::ostream* os)
{
    *os << c.label;
}

class BoxName : public testing::TestWithParam<FirstBox> {};

TEST_P(BoxName, HeldByARunningBoxMakesStartThrowAndLeavesTheBoxOff)
{
    TempBus bus;
    Box first(testConfig(bus.path()));
    // With returns held, the away box stays off the bus; the test expects it back only after
    // holdReturns(false).
    first.holdReturns(true);
    first.start();
    if (GetParam().away) {
        BoxHost host(first.devicePath(), InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        // Waits until the box is away and no longer in transit, so the name is tested while the
        // first box has no entry at all.
        ASSERT_TRUE(first.waitUntil([](const boxsim::Status& s) { return s.mode == Mode::Away && !s.inTransit; },
                                    kWait));
    }
    Box second(testConfig(bus.path()));
    // The name stays taken both on the bus and while away; the failed start must leave the second
    // box off.
    EXPECT_THROW(second.start(), simbus::NameInUse);
    EXPECT_EQ(second.mode(), Mode::Off);

    first.holdReturns(false);
    // An away box comes back in boot-loader mode and one that stayed comes back in application
    // mode.
    const Mode expected = GetParam().away ? Mode::BootLoader : Mode::Application;
    ASSERT_TRUE(first.waitForMode(expected, kWait)) << boxsim::modeName(first.mode());
    EXPECT_TRUE(BoxHost(first.devicePath(), InterfaceClass::WinUsb).ready());

    // Only stopping the first box frees the name, after which the second box starts normally.
    first.stop(); // lets go of the name
    second.start();
    EXPECT_EQ(second.mode(), Mode::Application);
}

INSTANTIATE_TEST_SUITE_P(Box, BoxName, testing::Values(FirstBox{"OnTheBus", false}, FirstBox{"Away", true}),
                         [](const testing::TestParamInfo<FirstBox>& info) { return std::string(info.param.label); });

// Each case starts from a valid test config, and spoil breaks exactly one setting.
struct BadConfig {
    const char* label;
    void (*spoil)(boxsim::BoxConfig&);
};

void PrintTo(const BadConfig& c, std::ostream* os)
{
    *os << c.label;
}

class BoxConfigCheck : public testing::TestWithParam<BadConfig> {};

TEST_P(BoxConfigCheck, IsRefusedWhenTheBoxIsMade)
{
    // The bus path is never used, because the check happens in the constructor, before any start.
    boxsim::BoxConfig config = testConfig("/tmp/unused-bus");
    GetParam().spoil(config);
    EXPECT_THROW(Box{config}, std::invalid_argument);
}

// Covers an empty flash window (start equal to end), a window end one past kAddressSpaceEnd, a
// negative delay, an entry name starting with a dot and an empty entry name.
INSTANTIATE_TEST_SUITE_P(
    Box, BoxConfigCheck,
    testing::Values(BadConfig{"EmptyWindow", [](boxsim::BoxConfig& c) { c.flashStart = 0x1000; c.flashEnd = 0x1000; }},
                    BadConfig{"WindowPastTheAddressSpace",
                              [](boxsim::BoxConfig& c) { c.flashEnd = boxsim::kAddressSpaceEnd + 1; }},
                    BadConfig{"NegativeDelay", [](boxsim::BoxConfig& c) { c.resetDelay = -1ms; }},
                    BadConfig{"HiddenEntryName", [](boxsim::BoxConfig& c) { c.entryName = ".box"; }},
                    BadConfig{"EmptyEntryName", [](boxsim::BoxConfig& c) { c.entryName.clear(); }}),
    [](const testing::TestParamInfo<BadConfig>& info) { return info.param.label; });

} // namespace
