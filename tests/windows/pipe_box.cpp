/*
 * Serves Windows named pipes from test code: each PipeServer owns one thread that serves one
 * client at a time, and PipeBox pairs two of these servers under one fresh path. The server thread
 * (serve) creates an overlapped, message-type instance and waits for a client or the stop event.
 * It then hands the instance to serveClient, which reads whole messages until the client leaves,
 * drop() is called or the server is stopped, and then it listens again. The counters, flags and
 * received messages live in State: they change only through update(), under `lock`, and callers
 * wait on them with waitUntil(). send() runs on the caller's thread and shares `ioLock` with the
 * server thread.
 */
#include "pipe_box.h"

#include "runner.h"

#include "lanebus/lanebus_test.h"

namespace wintest {
namespace {

// With 64 KiB buffers and chunks, a 200000-byte message is read as three full chunks and one of
// 3392 bytes, then joined into one message.
constexpr DWORD kPipeBufferSize = 65536;
constexpr DWORD kReadChunk = 65536;

} // namespace

struct PipeServer::State {
    State()
    {
        InitializeCriticalSection(&lock);
        InitializeCriticalSection(&ioLock);
        InitializeConditionVariable(&changed);
        // Manual-reset, so once stop is set it stays signalled for every later wait in serve() and
        // serveClient(). Auto-reset for drop, so one drop ends one wait and then clears itself.
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        dropEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~State()
    {
        CloseHandle(stopEvent);
        CloseHandle(dropEvent);
        DeleteCriticalSection(&lock);
        DeleteCriticalSection(&ioLock);
    }

    // Waits under `lock` until `done` holds.
    template <class Done>
    bool waitUntil(Done done, DWORD timeoutMs)
    {
        // The deadline is fixed once. Spurious or unrelated wakeups re-check `done` and sleep only
        // for what is left, plus 1 ms so the truncated remainder cannot wake the wait just before
        // the deadline.
        const double deadline = nowMs() + timeoutMs;
        EnterCriticalSection(&lock);
        bool reached;
        while (!(reached = done())) {
            const double left = deadline - nowMs();
            if (left <= 0)
                break;
            SleepConditionVariableCS(&changed, &lock, static_cast<DWORD>(left) + 1);
        }
        LeaveCriticalSection(&lock);
        return reached;
    }
    template <class Change>
    void update(Change change)
    {
        EnterCriticalSection(&lock);
        change();
        LeaveCriticalSection(&lock);
        // Wakes every waiter, because each one waits on its own predicate and re-checks it under
        // the lock.
        WakeAllConditionVariable(&changed);
    }

    CRITICAL_SECTION lock; // the fields below and the condition
    CONDITION_VARIABLE changed;
    bool listening = false;
    bool isConnected = false;
    std::size_t connects = 0;
    std::size_t disconnects = 0;
    std::vector<Bytes> messages;
    DWORD failure = 0;

    // Held while the connected instance is written to, and by the server
    // thread while it lets the instance go: a send never meets a closed handle.
    CRITICAL_SECTION ioLock;
    HANDLE current = INVALID_HANDLE_VALUE;

    HANDLE stopEvent;
    HANDLE dropEvent;
};

PipeServer::PipeServer(std::wstring name) : name_(std::move(name)), state_(std::make_unique<State>())
{
    // If the thread cannot be created, thread_ stays null and the destructor skips the join.
    thread_ = CreateThread(nullptr, 0, &PipeServer::run, this, 0, nullptr);
}

PipeServer::~PipeServer()
{
    // The thread must see stop and end before state_ is destroyed, because it uses State until it
    // returns.
    SetEvent(state_->stopEvent);
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

DWORD WINAPI PipeServer::run(LPVOID parameter)
{
    static_cast<PipeServer*>(parameter)->serve();
    return 0;
}

void PipeServer::serve()
{
    State& s = *state_;
    // One manual-reset event serves the connect and every read; it is reset before each operation
    // starts.
    const HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ioEvent == nullptr) {
        const DWORD error = GetLastError();
        s.update([&] { s.failure = error; });
        return;
    }
    for (;;) {
        const HANDLE pipe = CreateNamedPipeW(
            name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
            kPipeBufferSize, kPipeBufferSize, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            s.update([&] { s.failure = error; });
            break;
        }
        s.update([&] { s.listening = true; });

        OVERLAPPED connect{};
        ResetEvent(ioEvent);
        connect.hEvent = ioEvent;
        bool connected = ConnectNamedPipe(pipe, &connect) != FALSE;
        if (!connected) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_DATA) {
                // A client came and went before the wait: a connection all the same.
                s.update([&] {
                    ++s.connects;
                    ++s.disconnects;
                });
            } else if (error == ERROR_PIPE_CONNECTED) {
                connected = true; // the client came between the creation and the wait
            } else if (error == ERROR_IO_PENDING) {
                const HANDLE waits[2] = {ioEvent, s.stopEvent};
                // On stop, the pending connect is cancelled and its completion awaited (bWait
                // TRUE) before the handle closes, so the stack OVERLAPPED is no longer in use.
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIoEx(pipe, &connect);
                    DWORD ignored = 0;
                    GetOverlappedResult(pipe, &connect, &ignored, TRUE);
                    CloseHandle(pipe);
                    break;
                }
                DWORD ignored = 0;
                connected = GetOverlappedResult(pipe, &connect, &ignored, FALSE) != FALSE;
            }
        }
        // A failed connect drops `listening` only briefly: the loop makes a new instance and sets
        // it again.
        if (!connected) {
            s.update([&] { s.listening = false; });
            CloseHandle(pipe);
            continue; // listen again on a new instance
        }

        // `current` is published before `connects` grows, so a test that saw the connection can
        // already send() on it.
        EnterCriticalSection(&s.ioLock);
        s.current = pipe;
        LeaveCriticalSection(&s.ioLock);
        // Clears a drop signal left over from an earlier client, so that it cannot end this
        // connection at once.
        ResetEvent(s.dropEvent);
        s.update([&] {
            s.listening = false;
            s.isConnected = true;
            ++s.connects;
        });

        const bool goOn = serveClient(pipe, ioEvent);

        // The handle is closed under ioLock: a concurrent send() has either finished or finds
        // INVALID_HANDLE_VALUE.
        EnterCriticalSection(&s.ioLock);
        s.current = INVALID_HANDLE_VALUE;
        CloseHandle(pipe);
        LeaveCriticalSection(&s.ioLock);
        s.update([&] {
            s.isConnected = false;
            ++s.disconnects;
        });
        // serveClient returns false only when the stop event woke it.
        if (!goOn)
            break;
    }
    s.update([&] { s.listening = false; });
    CloseHandle(ioEvent);
}

bool PipeServer::serveClient(HANDLE pipe, HANDLE ioEvent)
{
    State& s = *state_;
    std::vector<std::uint8_t> chunk(kReadChunk);
    Bytes message;
    for (;;) {
        OVERLAPPED read{};
        ResetEvent(ioEvent);
        read.hEvent = ioEvent;
        // In message mode, ERROR_MORE_DATA means the chunk filled before the message ended; it is
        // handled like a pending read. Any other error ends this client and the loop listens
        // again.
        if (!ReadFile(pipe, chunk.data(), kReadChunk, nullptr, &read)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA)
                return true; // the client has gone
        }
        const HANDLE waits[3] = {ioEvent, s.stopEvent, s.dropEvent};
        const DWORD woken = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        DWORD count = 0;
        // Stop (index 1) returns false; drop (index 2) returns true. The read is cancelled and
        // awaited first, so `chunk` and `read` are free when the function returns.
        if (woken != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &read);
            GetOverlappedResult(pipe, &read, &count, TRUE);
            return woken != WAIT_OBJECT_0 + 1;
        }
        const BOOL done = GetOverlappedResult(pipe, &read, &count, FALSE);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        // Each partial read appends `count` bytes. Only the completing read pushes the joined
        // message, so an empty message is stored as an empty Bytes.
        if (done || error == ERROR_MORE_DATA)
            message.insert(message.end(), chunk.begin(), chunk.begin() + count);
        if (done) {
            s.update([&] { s.messages.push_back(message); });
            message.clear();
        } else if (error != ERROR_MORE_DATA) {
            return true; // broken: the client closed its end
        }
    }
}

bool PipeServer::waitListening(DWORD timeoutMs) const
{
    State& s = *state_;
    return s.waitUntil([&] { return s.listening; }, timeoutMs);
}

bool PipeServer::waitConnections(std::size_t count, DWORD timeoutMs) const
{
    State& s = *state_;
    return s.waitUntil([&] { return s.connects >= count; }, timeoutMs);
}

bool PipeServer::waitDisconnections(std::size_t count, DWORD timeoutMs) const
{
    State& s = *state_;
    return s.waitUntil([&] { return s.disconnects >= count; }, timeoutMs);
}

std::size_t PipeServer::connections() const
{
    std::size_t n = 0;
    // update() is used here as a locked read; its wakeup only makes waiters re-check their
    // predicates.
    state_->update([&] { n = state_->connects; });
    return n;
}

std::size_t PipeServer::disconnections() const
{
    std::size_t n = 0;
    state_->update([&] { n = state_->disconnects; });
    return n;
}

bool PipeServer::connected() const
{
    bool is = false;
    state_->update([&] { is = state_->isConnected; });
    return is;
}

DWORD PipeServer::failure() const
{
    DWORD error = 0;
    state_->update([&] { error = state_->failure; });
    return error;
}

std::vector<Bytes> PipeServer::received() const
{
    std::vector<Bytes> copy;
    state_->update([&] { copy = state_->messages; });
    return copy;
}

bool PipeServer::waitReceived(std::size_t count, DWORD timeoutMs) const
{
    State& s = *state_;
    return s.waitUntil([&] { return s.messages.size() >= count; }, timeoutMs);
}

bool PipeServer::send(const Bytes& message, DWORD timeoutMs)
{
    State& s = *state_;
    // The whole write runs under ioLock. The server thread therefore cannot release the instance
    // mid-write, but it may wait up to timeoutMs to do so.
    EnterCriticalSection(&s.ioLock);
    const HANDLE pipe = s.current;
    bool sent = false;
    if (pipe != INVALID_HANDLE_VALUE) {
        OVERLAPPED write{};
        write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // WriteFile gets a valid pointer even for an empty message; a size of 0 still writes one
        // empty message.
        static const std::uint8_t none = 0;
        const DWORD size = static_cast<DWORD>(message.size());
        BOOL done = WriteFile(pipe, message.empty() ? &none : message.data(), size, nullptr, &write);
        if (done || GetLastError() == ERROR_IO_PENDING) {
            // On timeout the write is cancelled, and GetOverlappedResult waits for the cancel, so
            // `write` and `message` are out of use before returning. It counts as sent only if all
            // `size` bytes went.
            if (WaitForSingleObject(write.hEvent, timeoutMs) != WAIT_OBJECT_0)
                CancelIoEx(pipe, &write);
            DWORD written = 0;
            done = GetOverlappedResult(pipe, &write, &written, TRUE);
            sent = done && written == size;
        }
        CloseHandle(write.hEvent);
    }
    LeaveCriticalSection(&s.ioLock);
    return sent;
}

bool PipeServer::drop(DWORD timeoutMs)
{
    State& s = *state_;
    // `disconnects` is read before the event is set, so waiting for before + 1 waits for the end
    // of this connection.
    std::size_t before = 0;
    bool wasConnected = false;
    s.update([&] {
        before = s.disconnects;
        wasConnected = s.isConnected;
    });
    if (!wasConnected)
        return false;
    SetEvent(s.dropEvent);
    return waitDisconnections(before + 1, timeoutMs);
}

// --- the box ---------------------------------------------------------------------

PipeBox::PipeBox(bool serveRead, bool serveWrite) : path_(uniquePipePath())
{
    // A pipe not served is still an object, so that the tests need no cases;
    // its name differs from the one lanebus opens.
    read_ = std::make_unique<PipeServer>(path_ + (serveRead ? L"\\PIPE00" : L"\\unserved-00"));
    // Only the names ending PIPE00 and PIPE01 are served; an unserved pipe still gets a listening
    // server under a different name.
    write_ = std::make_unique<PipeServer>(path_ + (serveWrite ? L"\\PIPE01" : L"\\unserved-01"));
}

std::int32_t PipeBox::addChannel() const { return lanebusTestAddChannel(path_.c_str(), 1); }

bool PipeBox::waitListening(DWORD timeoutMs) const
{
    return read_->waitListening(timeoutMs) && write_->waitListening(timeoutMs);
}

bool PipeBox::deliver(const Bytes& bytes)
{
    const std::size_t before = CallbackLog::count(LANEBUS_DATA_CALLBACK);
    // The count is taken before sending, so the wait ends with this message's data callback.
    return send(bytes) && CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, before + 1);
}

std::int32_t openPipeBox(PipeBox& box, std::uint32_t bufferCount)
{
    REQUIRE(box.waitListening());
    const std::int32_t id = box.addChannel();
    REQUIRE(id >= 0);
    // The current counts are taken first, so the waits below expect one new connection on each
    // pipe even if the box was opened before.
    const std::size_t reads = box.readPipe().connections();
    const std::size_t writes = box.writePipe().connections();
    const std::int32_t handle = openRecorded(static_cast<std::uint32_t>(id), bufferCount);
    REQUIRE(handle >= 0);
    REQUIRE(box.readPipe().waitConnections(reads + 1));
    REQUIRE(box.writePipe().waitConnections(writes + 1));
    return handle;
}

} // namespace wintest
