// Where OutputDebugStringA's text goes on hosts without a debugger channel.
#pragma once

#include <functional>

namespace winport {

using DebugOutputSink = std::function<void(const char* text)>;

// Replaces the sink (standard error by default; an empty function restores
// it) and returns the one that was in place. Tests capture the output here.
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

} // namespace winport
