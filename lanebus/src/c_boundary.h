// The exported functions are called from C (and across a DLL boundary): no
// C++ exception may travel back into the caller. A body that can throw runs
// through guardedCall, and its own RAII members undo what it had done.
#pragma once

#include <cstdint>

template <class Body>
std::int32_t guardedCall(std::int32_t failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}
