// Simulated boxes for one test, and a stand-in for the update worker's
// whole-second sleeps that waits for the boxes instead of the clock.
//
// Each sleep returns once no box is between leaving the bus and returning to
// it (or going for good, or being held away): what the worker finds on the bus
// after a sleep is then fixed by construction, however loaded the machine is.
// A test that wants the box to stay away for a number of the worker's tests
// holds its returns (boxsim::Box::holdReturns) and lets go from a sleep hook.
#pragma once

#include "boxsim/box.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boxtest {

class PacedBoxes {
public:
    // Called on the sleeping thread at the start of each sleep, before the
    // wait for the boxes; `index` counts the sleeps from 0.
    using SleepHook = std::function<void(std::size_t index, unsigned long seconds)>;

    PacedBoxes() = default;
    ~PacedBoxes();
    PacedBoxes(const PacedBoxes&) = delete;
    PacedBoxes& operator=(const PacedBoxes&) = delete;

    // Makes the box and puts it on the bus. Throws what boxsim::Box throws.
    boxsim::Box& add(boxsim::BoxConfig config);
    // Stops the box (its entry leaves the bus) and destroys it.
    void remove(std::size_t index);
    void clear();
    std::size_t size() const;
    boxsim::Box& at(std::size_t index) const;

    // The worker's sleep seam; the function refers to this object.
    std::function<void(unsigned long seconds)> sleeper();
    void sleep(unsigned long seconds);

    // The seconds asked for, in order, since the last reset().
    std::vector<unsigned long> sleeps() const;
    void onSleep(SleepHook hook);
    // While held, a sleep blocks (after its hook) until release().
    void hold();
    void release();
    // True once a sleep is blocked by hold(); false on time-out.
    bool waitForHeldSleep(std::chrono::milliseconds timeout);
    // Forgets the sleeps, the hook and the hold; the boxes stay.
    void reset();

    // Boxes that did not settle within a sleep's (generous) bound; empty when all is well.
    std::vector<std::string> problems() const;

private:
    void waitForBoxes(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<boxsim::Box>> boxes_;
    std::vector<unsigned long> sleeps_;
    SleepHook hook_;
    bool held_ = false;
    int blocked_ = 0; // sleeps blocked by the hold
    std::vector<std::string> problems_;
};

} // namespace boxtest
