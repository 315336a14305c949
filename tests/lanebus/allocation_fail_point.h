// A fail point for the memory that lanebus asks for: the program that links
// allocation_fail_point.cpp has its global operator new and delete replaced,
// so that a test can make one chosen allocation of the library throw
// std::bad_alloc, walk a call through every such point, and see what the
// library still holds afterwards.
//
// Only allocations made on the armed thread by lanebus code count (through
// the standard library or not); those of winport, the WinUSB stand-in and the
// test itself pass untouched, as the Windows services they stand in for
// report a shortage instead of throwing.
#pragma once

#include <cstddef>

namespace failpoint {

// From now on, on this thread, counts lanebus's allocations; the one numbered
// `index` (0: the first) throws std::bad_alloc, the others succeed. Forgets
// the blocks that earlier stretches tracked.
void arm(std::size_t index);

// Stops counting on this thread; true when the chosen allocation has thrown.
bool disarm();

// Allocations counted since the last arm().
std::size_t counted();

// Blocks that lanebus allocated while armed, since the last arm(), and that
// no thread has freed yet.
std::size_t liveBlocks();

} // namespace failpoint
