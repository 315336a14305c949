// A minimal lock for a few instructions' worth of shared state between a
// caller and a channel's reader thread; portable to every thread model the
// library is built for, since it needs nothing but atomics and Sleep.
#pragma once

#include "platform.h"

#include <atomic>

class SpinLock {
public:
    // Tries this often before it backs off; the lock is held only for a few
    // instructions, so a holder that is running lets go well within them.
    static constexpr int kSpinsBeforeSleep = 64;

    void lock()
    {
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            // A holder that is not running was preempted. Sleep(0) would hand
            // the processor only to threads of the waiter's priority or above,
            // never to a normal-priority holder while the time-critical reader
            // waits; a real sleep lets a holder of any priority run.
            if (spins >= kSpinsBeforeSleep)
                Sleep(1);
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
