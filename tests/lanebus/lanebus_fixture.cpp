/*
 * Helpers shared by the lanebus tests. They capture standard output around an action, poll a
 * condition until a timeout, record debugger output, count the process's threads and open files,
 * and check whether a WinUSB library is loaded. Boxes wrap a simulated device whose OUT handler
 * logs each transfer under a mutex, and a process-wide callback log can hold a data callback
 * inside until it is released. SetUp resets the hooks and the callback log, creates a fresh bus
 * folder, saves WINPORT_DLL_PATH and initializes the library. TearDown closes every open slot and
 * deinitializes before it drops the boxes, the saved path and the folder, so the boxes outlive the
 * channels that use them.
 */
#include "lanebus_fixture.h"

#include "winport/debug_output.h"
#include "winport/test_hooks.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <dlfcn.h>

namespace simbus {

// Any value other than WinUsb prints as PipeDriver.
void PrintTo(InterfaceClass cls, std::ostream* os)
{
    *os << (cls == InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver");
}

} // namespace simbus

namespace lanebus_test {

// Copies the characters only, with no terminator, so bytesOf("old") is 3 bytes, matching what a
// 3-byte write records.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The condition is checked before any sleep, so one that already holds returns at once. Otherwise
// it is re-checked every millisecond, and false is returned only after a failed check past the
// deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string printedBy(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    // If action does not return normally, the destructor still ends the capture, so the next
    // printedBy can start a new one.
    struct Ender {
        bool ended = false;
        ~Ender()
        {
            if (!ended)
                testing::internal::GetCapturedStdout(); // a failing assertion left early
        }
    } ender;
    action();
    // Text still in the stdio buffer is flushed into the capture before it is collected.
    std::fflush(stdout);
    ender.ended = true;
    return testing::internal::GetCapturedStdout();
}

// --- debugger output --------------------------------------------------------

struct DebugOutput::Shared {
    std::mutex mu;
    std::string text;
    // The sink in place before this object, put back by the destructor.
    winport::DebugOutputSink previous;
};

DebugOutput::DebugOutput() : shared_(std::make_shared<Shared>())
{
    std::weak_ptr<Shared> weak = shared_;
    // The sink holds only a weak pointer, so text arriving after the object is gone is dropped.
    // The mutex guards against text() reading while text is appended.
    shared_->previous = winport::setDebugOutputSink([weak](const char* text) {
        if (auto shared = weak.lock()) {
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->text += text;
        }
    });
}

// The previous sink is moved back in, ending this object's recording.
DebugOutput::~DebugOutput() { winport::setDebugOutputSink(std::move(shared_->previous)); }

std::string DebugOutput::text() const
{
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->text;
}

namespace {

// Counts the entries of one folder. directory_iterator throws if the folder cannot be opened.
std::size_t entriesIn(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

} // namespace

// On Linux these folders hold one entry per thread and one per open descriptor. The listing's own
// descriptor is present in every count alike, so before and after counts stay comparable.
std::size_t threadCount() { return entriesIn("/proc/self/task"); }
std::size_t openFdCount() { return entriesIn("/proc/self/fd"); }

// RTLD_NOLOAD succeeds only for a library already loaded and never loads one. A success raises its
// reference count, so dlclose balances it.
bool winUsbLoaded()
{
    const std::string libDir = LANEBUS_TEST_LIB_DIR;
    for (const std::string& folder : {libDir, libDir + "/winusb-incomplete"}) {
        if (void* module = ::dlopen((folder + "/winusb.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(module);
            return true;
        }
    }
    return false;
}

// --- boxes ------------------------------------------------------------------

struct Box::Log {
    // These are mutable so the const writes() and waitForWrites() can lock and wait.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<Write> writes;
    // Decides the reply to each write. When it is empty, the full size is accepted.
    std::function<OutReply(std::size_t)> answer;
};

// log_ is declared before device_, so it exists when the handler is set. The handler is installed
// before join(), so no transfer arrives unlogged.
Box::Box(DeviceConfig config) : log_(std::make_shared<Log>()), device_(std::move(config))
{
    std::weak_ptr<Log> weak = log_;
    device_.setOutHandler([weak](std::uint8_t address, const std::uint8_t* data, std::size_t size) {
        const auto log = weak.lock();
        // Once the box is destroyed, the handler answers with failure code 31 instead of logging.
        if (!log)
            return OutReply::fail(31);
        std::lock_guard<std::mutex> lock(log->mu);
        log->writes.push_back({address, Bytes(data, data + size)});
        log->changed.notify_all();
        // The answer runs under the lock. The default accepts every byte, so a 3-byte write gets
        // accept(3).
        return log->answer ? log->answer(size) : OutReply::accept(static_cast<std::uint32_t>(size));
    });
    device_.join();
}

std::vector<Box::Write> Box::writes() const
{
    std::lock_guard<std::mutex> lock(log_->mu);
    return log_->writes;
}

// The predicate checks the total count, so waitForWrites(1) returns at once if any write is
// already recorded. It returns false on timeout.
bool Box::waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(log_->mu);
    return log_->changed.wait_for(lock, timeout, [&] { return log_->writes.size() >= count; });
}

// The new answer applies only to writes that arrive after this call.
void Box::answerWith(std::function<OutReply(std::size_t size)> answer)
{
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->answer = std::move(answer);
}

bool Box::send(std::string_view text, std::uint8_t endpoint)
{
    return device_.sendIn(text.data(), text.size(), endpoint);
}

// Polls liveConnections for the named socket until it reaches zero, within eventually's default 3
// seconds.
bool Box::waitForNoConnection(const std::string& socketName) const
{
    return eventually([&] { return device_.liveConnections(socketName) == 0; });
}

// --- callbacks --------------------------------------------------------------

namespace {

struct CallbackState {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<CallbackLog::Call> calls;
    // While this is set, data callbacks block inside record().
    bool hold = false;
    // Set by a data callback that has started waiting, so a test knows the callback thread is
    // stuck inside.
    bool heldInside = false;
};

CallbackState& callbackState()
{
    // Never destroyed: a reader thread may still report while the process ends.
    static CallbackState* state = new CallbackState;
    return *state;
}

} // namespace

// Every call is logged and announced first. Only a data callback waits while held, and the wait
// releases the mutex, so other calls and release() can proceed. Error callbacks never block.
void CallbackLog::record(std::int32_t kind, std::uint32_t user)
{
    CallbackState& state = callbackState();
    std::unique_lock<std::mutex> lock(state.mu);
    state.calls.push_back({kind, user});
    state.changed.notify_all();
    if (kind == LANEBUS_DATA_CALLBACK && state.hold) {
        state.heldInside = true;
        state.changed.notify_all();
        state.changed.wait(lock, [&] { return !state.hold; });
    }
}

void CallbackLog::reset()
{
    // Releasing first lets any held callback leave before the log is cleared.
    release();
    CallbackState& state = callbackState();
    std::lock_guard<std::mutex> lock(state.mu);
    state.calls.clear();
    state.heldInside = false;
}

std::vector<CallbackLog::Call> CallbackLog::calls()
{
    CallbackState& state = callbackState();
    std::lock_guard<std::mutex> lock(state.mu);
    return state.calls;
}

// Counts over a copied snapshot, so calls recorded meanwhile are not seen.
std::size_t CallbackLog::count(std::int32_t kind)
{
    std::size_t n = 0;
    for (const Call& call : calls())
        n += call.kind == kind ? 1 : 0;
    return n;
}

// Counts all calls since the last reset, so waitForCount(kind, 1) returns at once if such a call
// happened earlier.
bool CallbackLog::waitForCount(std::int32_t kind, std::size_t count, std::chrono::milliseconds timeout)
{
    CallbackState& state = callbackState();
    std::unique_lock<std::mutex> lock(state.mu);
    return state.changed.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const Call& call : state.calls)
            n += call.kind == kind ? 1 : 0;
        return n >= count;
    });
}

void CallbackLog::holdDataCallbacks()
{
    CallbackState& state = callbackState();
    std::lock_guard<std::mutex> lock(state.mu);
    state.hold = true;
    // Cleared so that waitUntilHeldInside sees only a callback held after this call.
    state.heldInside = false;
}

void CallbackLog::release()
{
    CallbackState& state = callbackState();
    std::lock_guard<std::mutex> lock(state.mu);
    state.hold = false;
    // Wakes both the held callbacks and any waiters.
    state.changed.notify_all();
}

bool CallbackLog::waitUntilHeldInside(std::chrono::milliseconds timeout)
{
    CallbackState& state = callbackState();
    std::unique_lock<std::mutex> lock(state.mu);
    return state.changed.wait_for(lock, timeout, [&] { return state.heldInside; });
}

// The user value prints in hex, so kDataUser shows as 0x11. The stream is switched back to decimal
// afterwards.
void PrintTo(const CallbackLog::Call& call, std::ostream* os)
{
    *os << "(" << call.kind << ", 0x" << std::hex << call.user << std::dec << ")";
}

Received readFrom(std::int32_t handle, std::uint32_t bufferSize)
{
    // count starts at -1. data is sized to the buffer for the call, then cut to count on success
    // or emptied otherwise. For example, a read of "in" leaves 2 bytes.
    Received r{0, -1, Bytes(bufferSize)};
    r.result = lanebusRead(handle, r.data.data(), bufferSize, &r.count);
    r.data.resize(r.result == LANEBUS_OK && r.count >= 0 ? static_cast<std::size_t>(r.count) : 0);
    return r;
}

Received readWaitFrom(std::int32_t handle, std::uint32_t timeoutMs, std::uint32_t bufferSize)
{
    Received r{0, -1, Bytes(bufferSize)};
    r.result = lanebusReadWait(handle, timeoutMs, r.data.data(), bufferSize, &r.count);
    // Same trimming as readFrom.
    r.data.resize(r.result == LANEBUS_OK && r.count >= 0 ? static_cast<std::size_t>(r.count) : 0);
    return r;
}

// --- fixture ----------------------------------------------------------------

void LanebusTest::SetUp()
{
    winport::testhooks::reset();
    CallbackLog::reset();
    // Each test gets its own fresh bus folder.
    bus_.emplace();
    const char* dllPath = std::getenv("WINPORT_DLL_PATH");
    // Records the current value, or its absence, so the path is restored after tests call
    // useDllFolder.
    dllPath_.emplace("WINPORT_DLL_PATH", dllPath ? std::optional<std::string>(dllPath) : std::nullopt);
    // An assert in SetUp stops the test before its body runs.
    ASSERT_EQ(lanebusInitialize(), LANEBUS_OK);
}

void LanebusTest::TearDown()
{
    winport::testhooks::reset();
    CallbackLog::release(); // a held callback would keep its reader thread from ending
    // Closes every slot still open. printedBy swallows the line that each close prints.
    printedBy([] {
        for (std::int32_t handle = 0; handle < 64; ++handle)
            if (isOpen(handle)) {
                EXPECT_EQ(lanebusClose(handle), LANEBUS_OK) << "handle " << handle;
            }
    });
    EXPECT_EQ(lanebusDeinitialize(), LANEBUS_OK);
    // Boxes are destroyed only after their channels are closed and the library is deinitialized.
    boxes_.clear();
    dllPath_.reset();
    // The bus folder is removed last, after the boxes that live in it.
    bus_.reset();
}

// adjust runs after the defaults are set, so it may override the class, the entry name or the
// folder. unique_ptr storage keeps the returned reference valid as more boxes are added.
Box& LanebusTest::addBox(InterfaceClass cls, const std::string& entryName,
                         const std::function<void(DeviceConfig&)>& adjust)
{
    DeviceConfig config;
    config.interfaceClass = cls;
    config.entryName = entryName;
    config.busDir = busDir();
    if (adjust)
        adjust(config);
    boxes_.push_back(std::make_unique<Box>(std::move(config)));
    return *boxes_.back();
}

void LanebusTest::useDllFolder(const std::string& folder)
{
    ::setenv("WINPORT_DLL_PATH", folder.c_str(), 1);
}

void LanebusTest::useBusDir(const std::string& folder)
{
    ::setenv("WINPORT_BUS_DIR", folder.c_str(), 1);
}

std::int32_t LanebusTest::openRecorded(std::uint32_t id, std::uint32_t bufferCount)
{
    // Callbacks are installed only on a successful open. The failure code comes back unchanged.
    const std::int32_t handle = lanebusOpen(id, bufferCount);
    if (handle >= 0) {
        EXPECT_EQ(lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, kDataUser),
                  LANEBUS_OK);
        EXPECT_EQ(lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_ERROR_CALLBACK, kErrorUser),
                  LANEBUS_OK);
    }
    return handle;
}

bool LanebusTest::isOpen(std::int32_t handle)
{
    // A kind that selects no callback changes nothing and tells whether the slot is taken.
    return lanebusSetCallback(handle, nullptr, 0, 0) == LANEBUS_OK;
}

} // namespace lanebus_test
