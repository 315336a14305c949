// When the box is between places: from its decision to leave the bus until it
// is back, gone for good, or held away by a test. Tests that pace a host by
// the box wait on this instead of on the clock.
#include "box_host.h"

#include "boxsim/box.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <chrono>
#include <ostream>
#include <string>

using boxsim::Box;
using boxsim::Mode;
using simbus::InterfaceClass;
using namespace std::chrono_literals;

namespace {

const auto kSettled = [](const boxsim::Status& s) { return !s.inTransit; };

bool present(const Box& box)
{
    return BoxHost(box.devicePath(), InterfaceClass::WinUsb).ready();
}

TEST(BoxTransit, InTransitFromTheCommandForAsLongAsItIsAwayUnlessHeld)
{
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.bootDelay = std::chrono::hours(1); // comes back only when the test allows
    Box box(config);
    box.start();
    EXPECT_FALSE(box.status().inTransit);
    {
        BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
        // Decided before the write was answered, whether or not it has left yet.
        EXPECT_TRUE(box.status().inTransit);
    }
    ASSERT_TRUE(box.waitForMode(Mode::Away, kWait));
    EXPECT_TRUE(box.status().inTransit) << "away, coming back";

    box.holdReturns(true);
    const boxsim::Status held = box.status();
    EXPECT_FALSE(held.inTransit) << "held away: it stays where it is";
    EXPECT_TRUE(held.returnsHeld);
    EXPECT_EQ(held.mode, Mode::Away);
    box.holdReturns(false);
    EXPECT_TRUE(box.status().inTransit);
    box.stop(); // does not wait out the delay
    EXPECT_EQ(box.mode(), Mode::Off);
    EXPECT_FALSE(box.status().inTransit);
}

struct SettleCase {
    const char* name;
    bool hold;
    bool neverReturn;
    Mode settled;
    bool present;
};

void PrintTo(const SettleCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoxSettles : public testing::TestWithParam<SettleCase> {};

// With no delay at all, where the box settles shows that the wait is for its
// state: a box that came back, one held away, one gone.
TEST_P(BoxSettles, AfterTheBootLoaderCommand)
{
    const SettleCase& c = GetParam();
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.bootDelay = 0ms;
    config.neverReturnAfterBootloader = c.neverReturn;
    Box box(config);
    box.start();
    box.holdReturns(c.hold);
    {
        BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    }
    ASSERT_TRUE(box.waitUntil(kSettled, kWait));
    EXPECT_EQ(box.mode(), c.settled) << boxsim::modeName(box.mode());
    EXPECT_EQ(present(box), c.present);
    EXPECT_EQ(box.counts().bootloaderEntries, c.settled == Mode::BootLoader ? 1u : 0u);
    if (!c.hold)
        return;

    box.holdReturns(false);
    ASSERT_TRUE(box.waitUntil(kSettled, kWait));
    const Mode after = c.neverReturn ? Mode::Gone : Mode::BootLoader;
    EXPECT_EQ(box.mode(), after) << boxsim::modeName(box.mode());
    EXPECT_EQ(present(box), !c.neverReturn);
    EXPECT_EQ(box.counts().bootloaderEntries, c.neverReturn ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Box, BoxSettles,
    testing::Values(SettleCase{"Returns", false, false, Mode::BootLoader, true},
                    SettleCase{"HeldAway", true, false, Mode::Away, false},
                    SettleCase{"NeverReturns", false, true, Mode::Gone, false},
                    SettleCase{"NeverReturnsWhileHeld", true, true, Mode::Gone, false}),
    [](const testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

// A box that cannot get back on the bus settles Gone and says why.
TEST(BoxTransit, ARejoinThatFailsLeavesTheBoxGoneWithTheReason)
{
    TempBus bus;
    const std::string busDir = bus.path() + "/bus";
    Box box(testConfig(busDir));
    box.holdReturns(true);
    box.start();
    {
        BoxHost host(box.devicePath(), InterfaceClass::WinUsb);
        ASSERT_TRUE(host.ready());
        EXPECT_EQ(host.write(kBootLoaderCommand), Reply::accepted(2));
    }
    ASSERT_TRUE(box.waitUntil(kSettled, kWait));
    EXPECT_EQ(box.status().rejoinFailure, "");
    ASSERT_EQ(::chmod(busDir.c_str(), 0777), 0);
    box.holdReturns(false);

    ASSERT_TRUE(box.waitUntil([](const boxsim::Status& s) { return !s.inTransit && s.mode != Mode::Away; }, kWait));
    const boxsim::Status status = box.status();
    EXPECT_EQ(status.mode, Mode::Gone);
    const std::string reason = "bus folder " + busDir + " refused: others may write to it (mode 0777)";
    EXPECT_EQ(status.rejoinFailure, reason);
    EXPECT_EQ(box.log().back(), "rejoin failed: " + reason);

    ASSERT_EQ(::chmod(busDir.c_str(), 0700), 0);
    box.stop();
    box.start(); // a fresh start, a clean slate
    EXPECT_EQ(box.status().rejoinFailure, "");
    EXPECT_TRUE(present(box));
}

} // namespace
