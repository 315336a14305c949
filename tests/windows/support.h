// What the Windows tests share: capturing what the library prints, the
// callbacks it calls, reading from a channel, and counting what a process
// holds (threads, handles) to see that nothing piles up.
#pragma once

#include "lanebus/lanebus.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wintest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text);
// Bytes whose every position differs from its neighbours (size-dependent).
Bytes patternOf(std::size_t size);
std::string narrow(const std::wstring& text); // ASCII texts only

// Milliseconds from an arbitrary start, to the sub-millisecond.
double nowMs();

// Polls `condition` until it holds or `timeoutMs` has passed.
bool eventually(const std::function<bool()>& condition, DWORD timeoutMs = 3000);

// Runs `action` with standard output (the C runtime's, which lanebus.dll
// shares) going to a file, and returns what was printed.
std::string printedBy(const std::function<void()>& action);

// Closes every slot (what the library prints is dropped) and starts the
// library afresh with an empty channel list; a slot that does not close
// counts as a failure.
void resetLibrary();

// Where the callbacks installed by the tests land.
class CallbackLog {
public:
    struct Call {
        std::int32_t kind;
        std::uint32_t user;
        bool operator==(const Call& other) const { return kind == other.kind && user == other.user; }
    };
    static void record(std::int32_t kind, std::uint32_t user); // a ChannelCallback
    static void reset();
    static std::vector<Call> calls();
    static std::size_t count(std::int32_t kind);
    static bool waitForCount(std::int32_t kind, std::size_t count, DWORD timeoutMs = 3000);
};
std::string describe(const CallbackLog::Call& call);
std::string describe(const std::vector<CallbackLog::Call>& calls);

// User values that openRecorded() gives the two callbacks.
constexpr std::uint32_t kDataUser = 0x11;
constexpr std::uint32_t kErrorUser = 0x22;

// Opens a channel (what the open prints must be nothing) with both
// callbacks recording into CallbackLog; the handle or the open's result.
std::int32_t openRecorded(std::uint32_t id, std::uint32_t bufferCount = 8);
// Opens, dropping what the open prints.
std::int32_t openQuietly(std::uint32_t id, std::uint32_t bufferCount = 8);
// Closes, dropping what the close prints.
std::int32_t closeQuietly(std::int32_t handle);

struct Received {
    std::int32_t result;
    std::int32_t count; // -1 when the call left it alone
    Bytes data;
};
Received readFrom(std::int32_t handle, std::uint32_t bufferSize = 4096);
Received readWaitFrom(std::int32_t handle, std::uint32_t timeoutMs, std::uint32_t bufferSize = 4096);

// Whether an auto-reset event is signalled (taking the signal).
bool signalled(HANDLE event);

// \\.\pipe\kova-<process id>-<n>, new on every call.
std::wstring uniquePipePath();

// Threads of this process (a tool-help snapshot).
std::size_t threadCount();
// Open handles of this process: GetProcessHandleCount where it counts (Wine's
// answers 0), else the handle values that GetHandleInformation accepts.
std::size_t handleCount();

// A thread running a function, joined by the destructor.
class Thread {
public:
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void join();

private:
    static DWORD WINAPI run(LPVOID parameter);
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};

// A flag threads may share (one word, interlocked).
class Flag {
public:
    void set() { InterlockedExchange(&value_, 1); }
    bool isSet() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&value_), 0, 0) != 0; }

private:
    volatile LONG value_ = 0;
};

} // namespace wintest
