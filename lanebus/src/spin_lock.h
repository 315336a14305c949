// A minimal lock for a few instructions' worth of shared state between a
// caller and a channel's reader thread; portable to every thread model the
// library is built for, since it needs nothing but atomics and Sleep.
#pragma once

#include "platform.h"

#include <atomic>

class SpinLock {
public:
    void lock()
    {
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins)
            if (spins >= 64)
                Sleep(0); // let a holder of lower priority finish
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
