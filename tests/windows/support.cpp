/*
 * Helpers shared by the Windows tests: capturing standard output by pointing descriptor 1 at a
 * temporary file, resetting the library between tests, a locked log of callback calls, small
 * wrappers over the library's open, close and read calls, counts of the process's threads and
 * handles, and a joinable thread. Much of it leans on printedBy: resetLibrary, openRecorded,
 * openQuietly and closeQuietly route library calls through it, so what the library prints is
 * either checked or dropped. CallbackLog keeps its data in one heap object that is never freed. A
 * critical section guards it, and a condition variable that record wakes lets waitForCount sleep
 * until a count is reached.
 */
#include "support.h"

#include "runner.h"

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace wintest {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes patternOf(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + size * 7 + i / 251);
    return bytes;
}

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

double nowMs()
{
    // The counter frequency is read once, on the first call, and kept as ticks per millisecond.
    static const double ticksPerMs = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / ticksPerMs;
}

bool eventually(const std::function<bool()>& condition, DWORD timeoutMs)
{
    // The condition is tested before the deadline, so a zero timeout still tests it once. Between
    // tries the thread sleeps 2 ms.
    const double deadline = nowMs() + timeoutMs;
    for (;;) {
        if (condition())
            return true;
        if (nowMs() >= deadline)
            return false;
        Sleep(2);
    }
}

std::string printedBy(const std::function<void()>& action)
{
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    // GetTempFileNameW with 0 as the unique number creates the file, so _wopen below opens an
    // existing file without _O_CREAT.
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"kov", 0, file) == 0) {
        reportFailure(__FILE__, __LINE__, "no temporary file for standard output");
        throw TestAbort{};
    }
    const int fd = _wopen(file, _O_RDWR | _O_TRUNC | _O_BINARY);
    // stdout is flushed before descriptor 1 is duplicated, so output buffered earlier goes to the
    // real output and not into the capture.
    std::fflush(stdout);
    const int saved = _dup(1);
    if (fd < 0 || saved < 0 || _dup2(fd, 1) != 0) {
        reportFailure(__FILE__, __LINE__, "cannot redirect standard output");
        throw TestAbort{};
    }
    // Put back even when the action ends the test.
    struct Restore {
        int saved;
        ~Restore()
        {
            // Flushing before _dup2 lands the runtime's buffered output in the file. Because this
            // is a destructor, it also runs when action throws TestAbort, so the real output is
            // back before the exception leaves printedBy.
            std::fflush(stdout);
            _dup2(saved, 1);
            _close(saved);
        }
    };
    {
        Restore restore{saved};
        action();
    }
    std::string text;
    // Descriptor 1 was a duplicate of fd and shared its file position, which now sits at the end
    // of what was written. Seeking to 0 lets the loop read it all.
    _lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (int n; (n = _read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    _close(fd);
    DeleteFileW(file);
    // Standard output may be in text mode: one line end, whatever the mode.
    std::string lines;
    // Each \r directly before \n is dropped, and a lone \r stays. For example, "a\r\nb\r" becomes
    // "a\nb\r".
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

void resetLibrary()
{
    std::vector<std::int32_t> stuck;
    // Slot numbers 0 to 63 are each closed with the library's output captured and discarded.
    // Closes that do not return LANEBUS_OK are kept and reported only after the capture has ended.
    printedBy([&] {
        for (std::int32_t slot = 0; slot < 64; ++slot)
            if (lanebusClose(slot) != LANEBUS_OK)
                stuck.push_back(slot);
    });
    for (const std::int32_t slot : stuck)
        reportFailure(__FILE__, __LINE__, "slot " + std::to_string(slot) + " did not close");
    // Deinitializing and then initializing leaves an empty channel list. The log is cleared last,
    // so callbacks fired by the closes above do not reach the next test.
    lanebusDeinitialize();
    lanebusInitialize();
    CallbackLog::reset();
}

// --- callbacks ---------------------------------------------------------------

namespace {

struct LogState {
    LogState()
    {
        InitializeCriticalSection(&lock);
        InitializeConditionVariable(&changed);
    }
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    std::vector<CallbackLog::Call> calls;
};

LogState& logState()
{
    static LogState* state = new LogState; // reader threads may call back late; never destroyed
    return *state;
}

// The caller must hold state.lock. It counts the calls whose kind matches, scanning the whole log.
std::size_t countLocked(const LogState& state, std::int32_t kind)
{
    std::size_t n = 0;
    for (const CallbackLog::Call& call : state.calls)
        n += call.kind == kind ? 1 : 0;
    return n;
}

} // namespace

void CallbackLog::record(std::int32_t kind, std::uint32_t user)
{
    LogState& state = logState();
    EnterCriticalSection(&state.lock);
    state.calls.push_back({kind, user});
    LeaveCriticalSection(&state.lock);
    // The wake comes after the lock is released. Every waiter is woken because waiters may be
    // waiting on different kinds, and each one rechecks its own count.
    WakeAllConditionVariable(&state.changed);
}

void CallbackLog::reset()
{
    LogState& state = logState();
    EnterCriticalSection(&state.lock);
    state.calls.clear();
    LeaveCriticalSection(&state.lock);
}

std::vector<CallbackLog::Call> CallbackLog::calls()
{
    LogState& state = logState();
    EnterCriticalSection(&state.lock);
    // A copy is returned so the caller can inspect it while callbacks keep appending.
    std::vector<Call> copy = state.calls;
    LeaveCriticalSection(&state.lock);
    return copy;
}

std::size_t CallbackLog::count(std::int32_t kind)
{
    LogState& state = logState();
    EnterCriticalSection(&state.lock);
    const std::size_t n = countLocked(state, kind);
    LeaveCriticalSection(&state.lock);
    return n;
}

bool CallbackLog::waitForCount(std::int32_t kind, std::size_t count, DWORD timeoutMs)
{
    LogState& state = logState();
    const double deadline = nowMs() + timeoutMs;
    EnterCriticalSection(&state.lock);
    bool reached;
    // The count is rechecked after every wake, since a wake may be for another kind or spurious.
    // The time left is recomputed on each pass.
    while (!(reached = countLocked(state, kind) >= count)) {
        const double left = deadline - nowMs();
        if (left <= 0)
            break;
        // The +1 makes up for truncation: 0.4 ms left sleeps 1 ms instead of 0, so the sleep does
        // not end just short of the deadline.
        SleepConditionVariableCS(&state.changed, &state.lock, static_cast<DWORD>(left) + 1);
    }
    LeaveCriticalSection(&state.lock);
    return reached;
}

std::string describe(const CallbackLog::Call& call)
{
    return "{" + std::to_string(call.kind) + ", " + std::to_string(call.user) + "}";
}

std::string describe(const std::vector<CallbackLog::Call>& calls)
{
    std::string out = "[";
    for (const CallbackLog::Call& call : calls)
        out += (out.size() > 1 ? ", " : "") + describe(call);
    return out + "]";
}

// --- channels ------------------------------------------------------------------

std::int32_t openRecorded(std::uint32_t id, std::uint32_t bufferCount)
{
    std::int32_t handle = 0;
    const std::string printed = printedBy([&] { handle = lanebusOpen(id, bufferCount); });
    // A failure here is reported, but the handle is still returned and its callbacks set.
    CHECK_EQM(printed, std::string(), "an open that succeeds prints nothing");
    // A negative result is the open's error code, returned as is with no callbacks installed.
    if (handle >= 0) {
        // Both kinds go to the same record function. kDataUser and kErrorUser tell them apart in
        // the log.
        lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, kDataUser);
        lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_ERROR_CALLBACK, kErrorUser);
    }
    return handle;
}

std::int32_t openQuietly(std::uint32_t id, std::uint32_t bufferCount)
{
    std::int32_t handle = 0;
    printedBy([&] { handle = lanebusOpen(id, bufferCount); });
    return handle;
}

std::int32_t closeQuietly(std::int32_t handle)
{
    std::int32_t result = 0;
    printedBy([&] { result = lanebusClose(handle); });
    return result;
}

Received readFrom(std::int32_t handle, std::uint32_t bufferSize)
{
    Bytes buffer(bufferSize + 1u);
    std::int32_t count = -1;
    // count starts at -1, so a call that leaves it unset shows as -1. data is filled only on
    // LANEBUS_OK with a non-negative count, from the first count bytes.
    const std::int32_t result = lanebusRead(handle, buffer.data(), bufferSize, &count);
    Received r{result, count, {}};
    if (result == LANEBUS_OK && count >= 0)
        r.data.assign(buffer.begin(), buffer.begin() + count);
    return r;
}

Received readWaitFrom(std::int32_t handle, std::uint32_t timeoutMs, std::uint32_t bufferSize)
{
    Bytes buffer(bufferSize + 1u);
    std::int32_t count = -1;
    const std::int32_t result = lanebusReadWait(handle, timeoutMs, buffer.data(), bufferSize, &count);
    Received r{result, count, {}};
    if (result == LANEBUS_OK && count >= 0)
        r.data.assign(buffer.begin(), buffer.begin() + count);
    return r;
}

// A zero timeout only polls. On an auto-reset event a successful wait also clears it.
bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

std::wstring uniquePipePath()
{
    // InterlockedIncrement gives each call its own number even across threads. The process id
    // keeps names apart between processes.
    static volatile LONG counter = 0;
    wchar_t path[96];
    std::swprintf(path, sizeof path / sizeof path[0], L"\\\\.\\pipe\\kova-%lu-%ld",
                  static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<long>(InterlockedIncrement(&counter)));
    return path;
}

// --- what the process holds ------------------------------------------------------

std::size_t threadCount()
{
    // The snapshot holds threads of every process, so each entry is filtered by owner. A failed
    // snapshot gives 0.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return n;
}

std::size_t handleCount()
{
    DWORD reported = 0;
    // A reported count of 0 is treated as not counted and falls through to probing.
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > 0)
        return reported;
    std::size_t n = 0;
    // Handle values are multiples of 4. Each value from 4 up to 0xFFFC that GetHandleInformation
    // accepts is counted, and values above that range are not seen.
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        n += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    }
    return n;
}

// --- threads -------------------------------------------------------------------

Thread::Thread(std::function<void()> body) : body_(std::move(body))
{
    // The new thread gets this, so the Thread must outlive it. The destructor's join ensures that,
    // and copying is deleted, which also leaves no implicit move.
    handle_ = CreateThread(nullptr, 0, &Thread::run, this, 0, nullptr);
    if (handle_ == nullptr) {
        reportFailure(__FILE__, __LINE__, "CreateThread failed");
        throw TestAbort{};
    }
}

Thread::~Thread() { join(); }

// A second call finds handle_ null and returns at once.
void Thread::join()
{
    if (handle_ == nullptr)
        return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}

// This is the CreateThread entry point. It runs body_ on the new thread and always exits with code
// 0.
DWORD WINAPI Thread::run(LPVOID parameter)
{
    static_cast<Thread*>(parameter)->body_();
    return 0;
}

} // namespace wintest
