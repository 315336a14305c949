// The lock between a caller and a channel's reader thread: it keeps its
// holders apart, and a waiter that backs off really sleeps, so that a holder
// of lower priority than the waiter gets the processor to finish.
#include "lanebus_fixture.h"
#include "spin_lock.h"

#include "winport/test_hooks.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace lanebus_test {
namespace {

namespace hooks = winport::testhooks;

TEST(SpinLock, KeepsHoldersApartUnderContention)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    SpinLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::int64_t counter = 0; // guarded by `lock` alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lock();
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, std::int64_t{kThreads} * kRounds);
}

TEST(SpinLock, AWaiterBacksOffWithARealSleep)
{
    constexpr std::uint64_t kBackOffs = 3;
    SpinLock lock;
    lock.lock();
    const hooks::SleepCalls before = hooks::sleepCalls();
    std::thread waiter([&] {
        lock.lock();
        lock.unlock();
    });
    // Held until the waiter has backed off a few times, however it does.
    const bool backedOff = eventually([&] {
        const hooks::SleepCalls now = hooks::sleepCalls();
        return now.zero + now.timed >= before.zero + before.timed + kBackOffs;
    });
    lock.unlock();
    waiter.join();
    ASSERT_TRUE(backedOff) << "the waiter never slept";
    const hooks::SleepCalls after = hooks::sleepCalls();
    EXPECT_EQ(after.zero, before.zero) << "Sleep(0) runs no holder of lower priority";
    EXPECT_GE(after.timed - before.timed, kBackOffs);
}

} // namespace
} // namespace lanebus_test
