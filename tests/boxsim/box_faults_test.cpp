// The fault modes: a box that does not come back, one that vanishes in the
// middle of an update, a lost write, and sockets that refuse every open.
#include "box_host.h"

#include "boxsim/box.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using boxsim::Box;
using boxsim::Flash;
using boxsim::Mode;
using simbus::InterfaceClass;
using namespace std::chrono_literals;

namespace {

// Checks, after giving it several times its delay, that the box stayed off the bus.
void expectStaysAway(const Box& box, InterfaceClass cls)
{
    std::this_thread::sleep_for(200ms); // four times the test delays
    EXPECT_EQ(box.mode(), Mode::Gone);
    // ENOENT means there is nothing left at the device path to connect to.
    EXPECT_EQ(BoxHost(box.devicePath(), cls).connectError(), ENOENT);
    // The log still ends with "gone": the box did nothing after leaving.
    EXPECT_EQ(box.log().back(), "gone");
}

TEST(BoxFaults, NeverReturnAfterBootloaderLeavesForGood)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.neverReturnAfterBootloader = true;
    Box box(config);
    box.start();
    BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    // The box drops the host's connection in answer to the boot-loader command, instead of coming
    // back.
    EXPECT_TRUE(host.closedWithin(kWait));
    ASSERT_TRUE(box.waitForMode(Mode::Gone, kWait));
    expectStaysAway(box, InterfaceClass::WinUsb);
    // Zero boot-loader entries: the box left without ever reaching boot-loader mode.
    EXPECT_EQ(box.counts().bootloaderEntries, 0u);
}

TEST(BoxFaults, NeverReturnAfterResetLeavesForGood)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path(), InterfaceClass::PipeDriver);
    config.neverReturnAfterReset = true;
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::PipeDriver);
    expectAccepted(host, packet(0, 0, {1}));
    EXPECT_EQ(host.write(kResetCommand), Reply::accepted(1));
    EXPECT_TRUE(host.closedWithin(kWait));
    ASSERT_TRUE(box.waitForMode(Mode::Gone, kWait));
    expectStaysAway(box, InterfaceClass::PipeDriver);
    // The reset is not counted, because the box left instead of coming back.
    EXPECT_EQ(box.counts().resets, 0u);
    // The byte written before the reset command is still in the flash.
    EXPECT_EQ(box.flash(), (Flash{{0, 1}})) << "what was written stays";
}

TEST(BoxFaults, VanishAfterPacketsLeavesOnceThatManyWereAccepted)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.vanishAfterPackets = 3;
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);
    expectAccepted(host, packet(0x100, 0, {1}));
    EXPECT_EQ(host.write(packet(0x100, 7, {2})), Reply::failed(boxsim::kErrorCrc)) << "refusals do not count";
    expectAccepted(host, packet(0x101, 1, {2}));
    // After two accepted packets, the connection is still open 50 ms later.
    EXPECT_FALSE(host.closedWithin(50ms)) << "still there after two";
    expectAccepted(host, packet(0x102, 2, {3}));
    // The third accepted packet reaches vanishAfterPackets, and the box drops the connection.
    EXPECT_TRUE(host.closedWithin(kWait));
    ASSERT_TRUE(box.waitForMode(Mode::Gone, kWait));
    expectStaysAway(box, InterfaceClass::WinUsb);

    // The host's next write fails: the box has closed the connection.
    host.send(packet(0x103, 3, {4}));
    EXPECT_EQ(host.reply(), Reply::closed());
    // The flash holds exactly the three accepted bytes; the refused packet wrote nothing.
    EXPECT_EQ(box.flash(), (Flash{{0x100, 1}, {0x101, 2}, {0x102, 3}}));
    EXPECT_EQ(box.counts().packetsAccepted, 3u);
}

// As a cable pulled after the Nth packet and plugged in again: the host's
// connection breaks and the box comes back in boot-loader mode, ready for a
// new session, with what it had taken still in its flash.
TEST(BoxFaults, UnplugAfterPacketsLeavesAndReturnsInBootLoaderModeOnce)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path(), InterfaceClass::PipeDriver);
    config.unplugAfterPackets = 2;
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::PipeDriver);
    // Holding returns keeps the box off the bus, so the test can check it while it is away.
    box.holdReturns(true); // back only when the test lets it
    expectAccepted(host, packet(0x100, 0, {1}));
    EXPECT_EQ(host.write(packet(0x101, 5, {2})), Reply::failed(boxsim::kErrorCrc)) << "refusals do not count";
    // Both queued before the box acts on the first.
    host.send(packet(0x101, 1, {2}));
    host.send(packet(0x102, 2, {3}));
    EXPECT_EQ(host.reply(), Reply::accepted(12));
    const Reply next = host.reply();
    // The second queued packet meets a box that is already leaving; depending on timing, it gets a
    // not-connected error or finds the connection closed.
    EXPECT_TRUE(next == Reply::failed(boxsim::kErrorDeviceNotConnected) || next == Reply::closed())
        << testing::PrintToString(next);
    EXPECT_TRUE(host.closedWithin(kWait));
    // The box must be Away and no longer in transit, meaning settled off the bus rather than on
    // its way.
    ASSERT_TRUE(box.waitUntil([](const boxsim::Status& s) { return s.mode == Mode::Away && !s.inTransit; }, kWait));
    EXPECT_EQ(BoxHost(box.devicePath(), InterfaceClass::PipeDriver).connectError(), ENOENT) << "off the bus";
    EXPECT_EQ(box.counts().unplugs, 1u);

    box.holdReturns(false);
    ASSERT_TRUE(box.waitUntil([](const boxsim::Status& s) { return s.mode == Mode::BootLoader && !s.inTransit; },
                              kWait));
    // The new session starts expecting sequence 0 again.
    EXPECT_EQ(box.status().expectedSequence, 0);
    BoxHost again(box.devicePath(), InterfaceClass::PipeDriver);
    ASSERT_TRUE(again.ready());
    // Address 0x102 is sent again because its earlier packet never reached the flash.
    expectAccepted(again, packet(0x102, 0, {3}));
    expectAccepted(again, packet(0x103, 1, {4})); // the count passes 2 again, no second unplug
    expectAccepted(again, packet(0x104, 2, {5}));
    EXPECT_FALSE(box.status().inTransit);
    EXPECT_EQ(box.flash(), (Flash{{0x100, 1}, {0x101, 2}, {0x102, 3}, {0x103, 4}, {0x104, 5}}));
    const boxsim::Counts counts = box.counts();
    EXPECT_EQ(counts.unplugs, 1u);
    EXPECT_EQ(counts.bootloaderEntries, 2u);
    EXPECT_EQ(counts.bootloaderCommands, 1u) << "no command brought it back";
    // The second queued write may reach the box before it is off the bus or after.
    std::vector<std::string> log = box.log();
    // The refusal line appears only when the second write reached the box before it left the bus.
    // It is removed so that the comparison holds for either timing.
    log.erase(std::remove(log.begin(), log.end(), "refused n=12 while leaving (error 1167)"), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "joined application", "bootloader", "left", "joined bootloader",
                       "packet seq=0 addr=0x00000100 n=1", "refused packet: sequence 5, expected 1 (error 23)",
                       "packet seq=1 addr=0x00000101 n=1", "unplugged after 2 packets", "left", "joined bootloader",
                       "packet seq=0 addr=0x00000102 n=1", "packet seq=1 addr=0x00000103 n=1",
                       "packet seq=2 addr=0x00000104 n=1"}));
}

TEST(BoxFaults, FailWriteLosesExactlyThatWriteAndARetryIsTaken)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.failWriteNumber = 3;
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);
    expectAccepted(host, packet(0x10, 0, {1}));
    EXPECT_EQ(host.write(packet(0x10, 9, {1})), Reply::failed(boxsim::kErrorCrc)); // the 2nd write
    // This is the write picked by failWriteNumber. Its data is lost, and the expected sequence
    // stays at 1, so the same packet is accepted when sent again.
    EXPECT_EQ(host.write(packet(0x11, 1, {2})), Reply::failed(boxsim::kErrorGenFailure));
    EXPECT_EQ(box.flash(), (Flash{{0x10, 1}}));
    EXPECT_EQ(box.status().expectedSequence, 1);
    expectAccepted(host, packet(0x11, 1, {2}));
    expectAccepted(host, packet(0x12, 2, {3}));
    EXPECT_EQ(box.flash(), (Flash{{0x10, 1}, {0x11, 2}, {0x12, 3}}));
    const boxsim::Counts counts = box.counts();
    EXPECT_EQ(counts.writesFailed, 1u);
    EXPECT_EQ(counts.packetsAccepted, 3u);
    // Only the sequence refusal counts as a refused packet; the lost write is counted apart, under
    // writesFailed.
    EXPECT_EQ(counts.packetsRefused, 1u);
}

// A box socket to try to open: the pipe driver's two pipes, or the WinUSB device socket and its
// two endpoint sockets.
struct RefuseCase {
    InterfaceClass cls;
    const char* socket;
};

// Each case is shown by its socket name in gtest's output.
void PrintTo(const RefuseCase& c, std::ostream* os)
{
    *os << c.socket;
}

class BoxRefuseOpen : public testing::TestWithParam<RefuseCase> {};

TEST_P(BoxRefuseOpen, EveryOpenIsRefusedWhileTheBoxStaysOnTheBus)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path(), GetParam().cls);
    config.refuseOpen = true;
    Box box(config);
    box.start();
    // Two attempts show that the refusal repeats, and that a refused open does not change how the
    // next one is answered.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HostSocket host(box.devicePath() + "/" + GetParam().socket);
        ASSERT_TRUE(host.connected()) << "errno " << host.error();
        // A connect succeeds at the socket level, and the first thing the box sends is a refuse
        // tag carrying the access-denied code.
        EXPECT_EQ(host.next(), tagged(winport::bus::kRefuse, boxsim::kErrorAccessDenied));
        // An empty read marks the end of the connection.
        EXPECT_EQ(host.next(), Bytes{}) << "then the box closes";
    }
    // Refusing every open leaves the box on the bus in application mode.
    EXPECT_EQ(box.mode(), Mode::Application);
}

// Each instance is named after its socket, so a failing case shows which socket it was.
INSTANTIATE_TEST_SUITE_P(Box, BoxRefuseOpen,
                         testing::Values(RefuseCase{InterfaceClass::PipeDriver, "PIPE00"},
                                         RefuseCase{InterfaceClass::PipeDriver, "PIPE01"},
                                         RefuseCase{InterfaceClass::WinUsb, "device"},
                                         RefuseCase{InterfaceClass::WinUsb, "ep81"},
                                         RefuseCase{InterfaceClass::WinUsb, "ep02"}),
                         [](const testing::TestParamInfo<RefuseCase>& info) { return std::string(info.param.socket); });

} // namespace
