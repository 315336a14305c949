/*
 * Sends OutputDebugStringA text to a sink that callers can install, or to stderr when none is set.
 * One mutex guards both replacing the sink and calling it.
 */
#include "winport/debug_output.h"
#include "winport/windows.h"

#include <cstdio>
#include <mutex>

namespace winport {
namespace {

std::mutex sinkMutex;
DebugOutputSink currentSink;

} // namespace

DebugOutputSink setDebugOutputSink(DebugOutputSink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    DebugOutputSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

} // namespace winport

void OutputDebugStringA(LPCSTR text)
{
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(winport::sinkMutex);
    if (winport::currentSink) {
        // The sink runs with sinkMutex held, so it must not call setDebugOutputSink or
        // OutputDebugStringA itself.
        winport::currentSink(text);
    } else {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}
