/*
 * Keeps one test's simulated boxes and stands in for the worker's sleep, which waits for the boxes
 * to settle rather than for the clock. One mutex guards the box list, the sleep record, the hook,
 * the hold and the problems, and the condition variable wakes waiters when the hold changes. Each
 * sleep records its seconds, runs the hook unlocked, may block in the hold, then waits for every
 * box to leave transit. Boxes are always destroyed outside the lock.
 */
#include "paced_boxes.h"

#include <utility>

namespace boxtest {

namespace {

// Only a bound against a hang: a box settles within its own delay, and the
// test's boxes have short ones.
constexpr std::chrono::minutes kSettleBound{1};

} // namespace

PacedBoxes::~PacedBoxes()
{
    // Wakes any sleep blocked by hold() before the boxes are destroyed.
    release();
    clear();
}

boxsim::Box& PacedBoxes::add(boxsim::BoxConfig config)
{
    auto box = std::make_unique<boxsim::Box>(std::move(config));
    box->start();
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(std::move(box));
    return *boxes_.back();
}

void PacedBoxes::remove(std::size_t index)
{
    std::unique_ptr<boxsim::Box> box;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // at() throws std::out_of_range on a bad index before anything is erased; the box is moved
        // out so its destructor runs after the lock is dropped.
        box = std::move(boxes_.at(index));
        boxes_.erase(boxes_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    box.reset(); // stops it, outside the lock
}

void PacedBoxes::clear()
{
    std::vector<std::unique_ptr<boxsim::Box>> boxes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties boxes_ under the lock; the local vector, and with it every box, is
        // destroyed on return, outside the lock.
        boxes.swap(boxes_);
    }
}

std::size_t PacedBoxes::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_.size();
}

boxsim::Box& PacedBoxes::at(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return *boxes_.at(index);
}

std::function<void(unsigned long)> PacedBoxes::sleeper()
{
    // Captures this, so the function must not be called after this object is destroyed.
    return [this](unsigned long seconds) { sleep(seconds); };
}

void PacedBoxes::sleep(unsigned long seconds)
{
    SleepHook hook;
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The number of earlier sleeps since reset(), so the third sleep gets index 2.
        index = sleeps_.size();
        sleeps_.push_back(seconds);
        // Copied under the lock, so a concurrent onSleep() or reset() cannot change the hook being
        // called.
        hook = hook_;
    }
    if (hook)
        hook(index, seconds); // may act on the boxes, so not under the lock
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        // Counted and announced so that waitForHeldSleep() can see a sleep waiting here; the wait
        // ends when release() or reset() clears held_.
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --blocked_;
    }
    waitForBoxes(lock);
}

// Under the lock, so no box is added or removed meanwhile; the boxes' own
// threads never take it.
void PacedBoxes::waitForBoxes(std::unique_lock<std::mutex>&)
{
    // Later sleeps skip the wait, so one stuck box costs kSettleBound only once.
    if (!problems_.empty())
        return; // one hang is enough
    for (const auto& box : boxes_) {
        // On a false return, the box's path and mode are recorded and the remaining boxes go
        // unchecked.
        if (!box->waitUntil([](const boxsim::Status& s) { return !s.inTransit; }, kSettleBound)) {
            problems_.push_back(box->devicePath() + " still " + boxsim::modeName(box->mode()) +
                                ", in transit");
            return;
        }
    }
}

std::vector<unsigned long> PacedBoxes::sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

void PacedBoxes::onSleep(SleepHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void PacedBoxes::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void PacedBoxes::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool PacedBoxes::waitForHeldSleep(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True only while the hold is on and at least one sleep is blocked in it; after the timeout it
    // returns the predicate's value.
    return changed_.wait_for(lock, timeout, [this] { return held_ && blocked_ > 0; });
}

void PacedBoxes::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
    hook_ = nullptr;
    // Clearing the hold and notifying also frees any sleep blocked in it, as release() does.
    held_ = false;
    problems_.clear();
    changed_.notify_all();
}

std::vector<std::string> PacedBoxes::problems() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

} // namespace boxtest
