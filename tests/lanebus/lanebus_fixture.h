// Shared ground for the lanebus tests: a private bus folder per test, boxes
// that record what reaches them, and recorders for what the library reports
// (callbacks, standard output, debugger output).
#pragma once

#include "lanebus/lanebus.h"
#include "simbus/device.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simbus {
// Names the class in test names and failure messages.
void PrintTo(InterfaceClass cls, std::ostream* os);
} // namespace simbus

namespace lanebus_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using simbus::DeviceConfig;
using simbus::InterfaceClass;
using simbus::OutReply;

// User values that openRecorded() gives the two callbacks.
constexpr std::uint32_t kDataUser = 0x11;
constexpr std::uint32_t kErrorUser = 0x22;

Bytes bytesOf(std::string_view text);

// Polls `condition` until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s);

// Runs `action` with standard output captured and returns what it printed.
std::string printedBy(const std::function<void()>& action);

// What the library writes to the debugger output while this object lives.
class DebugOutput {
public:
    DebugOutput();
    ~DebugOutput();
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;
    std::string text() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

std::size_t threadCount(); // entries of /proc/self/task
std::size_t openFdCount(); // entries of /proc/self/fd
// Whether a WinUSB stand-in (whole or incomplete) is loaded in the process at all.
bool winUsbLoaded();

// A box on the simulated bus that records the OUT transfers reaching it.
class Box {
public:
    struct Write {
        std::uint8_t address;
        Bytes data;
    };

    explicit Box(DeviceConfig config);
    simbus::Device& device() { return device_; }
    std::vector<Write> writes() const;
    bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout = 3s) const;
    // How later writes are answered (by default every byte is taken).
    void answerWith(std::function<OutReply(std::size_t size)> answer);
    // One IN transfer; endpoint 0 is PIPE00 or the first bulk IN endpoint.
    bool send(std::string_view text, std::uint8_t endpoint = 0);
    bool waitForNoConnection(const std::string& socketName) const;

private:
    struct Log;
    std::shared_ptr<Log> log_; // shared with the handler, which runs on the serving thread
    simbus::Device device_;
};

// Where the callbacks that tests install land; the user value tells the
// registrations apart.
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
    static bool waitForCount(std::int32_t kind, std::size_t count, std::chrono::milliseconds timeout = 3s);
    // While held, a data callback stays inside until release().
    static void holdDataCallbacks();
    static void release();
    static bool waitUntilHeldInside(std::chrono::milliseconds timeout = 3s);
};

void PrintTo(const CallbackLog::Call& call, std::ostream* os);

struct Received {
    std::int32_t result;
    std::int32_t count;
    Bytes data;
};
Received readFrom(std::int32_t handle, std::uint32_t bufferSize = 4096);
Received readWaitFrom(std::int32_t handle, std::uint32_t timeoutMs, std::uint32_t bufferSize = 4096);

class LanebusTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A joined box in this test's bus folder; lives until after the channels are closed.
    Box& addBox(InterfaceClass cls, const std::string& entryName,
                const std::function<void(DeviceConfig&)>& adjust = {});
    const std::string& busDir() const { return bus_->path(); }
    // Lets LoadLibraryW search only `folder` for the rest of the test.
    void useDllFolder(const std::string& folder);
    // Points the library at another bus folder for the rest of the test.
    void useBusDir(const std::string& folder);
    // Opens a channel with both callbacks recording into CallbackLog.
    std::int32_t openRecorded(std::uint32_t id, std::uint32_t bufferCount = 8);
    static bool isOpen(std::int32_t handle);

private:
    std::optional<TempBus> bus_;
    std::vector<std::unique_ptr<Box>> boxes_;
    std::optional<ScopedEnv> dllPath_; // tests may point it elsewhere; put back after each
};

} // namespace lanebus_test
