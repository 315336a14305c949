/*
 * Supplies the helpers the bus tests share: self-closing handles, OVERLAPPEDs with their own
 * events, a bounded wait for overlapped results, path conversion, device configs, byte patterns,
 * an OUT recorder, the WinUSB entry points and child helper processes. DeviceProcess and
 * HolderProcess each own a LineProcess; every command is a send followed by a readLine for the
 * helper's one-line answer. WinUsbApi is loaded once on first use and then only read. A
 * LineProcess's child is reaped when the object goes, and killed if it has not ended within
 * kWaitMs.
 */
#include "io_support.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

extern char** environ;

namespace iotest {
namespace {

// Same open as the tests use: read and write access, shared, existing file only; flags choose
// overlapped or synchronous I/O.
Handle open(const std::string& hostPath, DWORD flags)
{
    return Handle(CreateFileW(windowsPath(hostPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                              nullptr));
}

} // namespace

void Handle::reset(HANDLE handle)
{
    // The old handle is closed only when it is neither INVALID_HANDLE_VALUE nor null, so resetting
    // an empty Handle closes nothing.
    if (valid())
        CloseHandle(handle_);
    handle_ = handle;
}

// The event is manual-reset and starts unsignalled, so it stays set after completion until a new
// read clears it, and signalled() can be asked more than once.
Overlapped::Overlapped() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    ov.hEvent = event.get();
}

BOOL awaitResult(HANDLE file, Overlapped& o, DWORD& count)
{
    // With no event there is nothing to wait on with a bound, so the wait below is unbounded. On
    // timeout the read is cancelled, so the blocking GetOverlappedResult that follows returns the
    // cancellation instead of hanging.
    if (o.ov.hEvent != nullptr && !o.signalled(kWaitMs)) {
        ADD_FAILURE() << "the read did not end within " << kWaitMs << " ms";
        CancelIoEx(file, &o.ov);
    }
    return GetOverlappedResult(file, &o.ov, &count, TRUE);
}

std::wstring windowsPath(const std::string& hostPath)
{
    std::wstring wide;
    // Each byte maps to one wchar_t; for example "/tmp/bus/x" becomes L"\tmp\bus\x". A byte at or
    // above 0x80 throws rather than being widened wrongly.
    for (char c : hostPath) {
        if (static_cast<unsigned char>(c) >= 0x80)
            throw std::invalid_argument("windowsPath: ASCII paths only");
        wide += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    return wide;
}

Handle openReadPipe(const simbus::Device& device)
{
    return open(device.devicePath() + "/" + winport::bus::kReadPipeName, FILE_FLAG_OVERLAPPED);
}

Handle openWritePipe(const simbus::Device& device)
{
    return open(device.devicePath() + "/" + winport::bus::kWritePipeName, 0);
}

Handle openDeviceFile(const simbus::Device& device)
{
    return open(device.devicePath(), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
}

namespace {

// Only the interface class, entry name and bus folder are set; every other field keeps its
// DeviceConfig default.
simbus::DeviceConfig deviceOn(const TempBus& bus, simbus::InterfaceClass interfaceClass,
                              const std::string& entry)
{
    simbus::DeviceConfig config;
    config.interfaceClass = interfaceClass;
    config.entryName = entry;
    config.busDir = bus.path();
    return config;
}

} // namespace

simbus::DeviceConfig pipeDevice(const TempBus& bus, const std::string& entry)
{
    return deviceOn(bus, simbus::InterfaceClass::PipeDriver, entry);
}

simbus::DeviceConfig winUsbDevice(const TempBus& bus, const std::string& entry)
{
    return deviceOn(bus, simbus::InterfaceClass::WinUsb, entry);
}

// Byte i is (i * 13 + seed) mod 256; for seed 1 that is 1, 14, 27, 40... Since 13 is odd the
// sequence repeats only every 256 bytes, and different seeds give different data of the same size.
Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return bytes;
}

simbus::OutHandler OutRecorder::answering(simbus::OutReply reply)
{
    // The handler captures this, so the recorder must outlive the device's use of it. The lock is
    // needed because the handler runs on the device's serving thread while writes() runs on the
    // test thread.
    return [this, reply](std::uint8_t, const std::uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.emplace_back(data, data + size);
        return reply;
    };
}

std::vector<Bytes> OutRecorder::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while the device keeps
    // recording.
    return writes_;
}

const WinUsbApi& WinUsbApi::get()
{
    // A function-local static is built once, even with several threads calling. The module is
    // never freed, so the resolved pointers stay valid for the whole process.
    static const WinUsbApi api = [] {
        ScopedEnv searchPath("WINPORT_DLL_PATH", std::string(WINPORT_TEST_LIB_DIR));
        WinUsbApi loaded;
        HMODULE module = LoadLibraryW(L"winusb.dll");
        // If the library does not load, every pointer stays null and complete() is false.
        if (module == nullptr)
            return loaded;
        const auto resolve = [module](auto& entry, const char* name) {
            // decltype(entry) gives the member's exact function pointer type, so one lambda serves
            // all seven. A name that is not exported leaves that member null.
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(GetProcAddress(module, name));
        };
        resolve(loaded.Initialize, "WinUsb_Initialize");
        resolve(loaded.Free, "WinUsb_Free");
        resolve(loaded.QueryInterfaceSettings, "WinUsb_QueryInterfaceSettings");
        resolve(loaded.QueryDeviceInformation, "WinUsb_QueryDeviceInformation");
        resolve(loaded.QueryPipe, "WinUsb_QueryPipe");
        resolve(loaded.ReadPipe, "WinUsb_ReadPipe");
        resolve(loaded.WritePipe, "WinUsb_WritePipe");
        return loaded;
    }();
    return api;
}

bool WinUsbApi::complete() const
{
    return Initialize && Free && QueryInterfaceSettings && QueryDeviceInformation && QueryPipe &&
           ReadPipe && WritePipe;
}

LineProcess::LineProcess(std::vector<std::string> argv)
{
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 gives the child fresh stdin
    // and stdout descriptors that stay open across exec.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // args[0] is used as a path and is not searched in PATH. The child's ends are closed in the
    // parent below. Then the helper sees end of input once toChild_ closes, and readLine sees end
    // of output once the helper exits.
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (spawned != 0)
        pid_ = -1;
}

LineProcess::~LineProcess()
{
    // Stdin is closed before reaping, so a helper that ends on end of input is not killed.
    if (toChild_ >= 0)
        ::close(toChild_); // the helper ends when its stdin does
    reap();
    if (fromChild_ >= 0)
        ::close(fromChild_);
}

bool LineProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    // A single write; a partial write counts as failure.
    return ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> LineProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Bytes past a newline stay in pending_ for the next call. If "ready /d\nleft\n" comes in
        // one read, the first call returns "ready /d" and the second returns "left" without
        // polling.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fromChild_ < 0)
            return std::nullopt;
        pollfd p{fromChild_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the remaining time is worked out again
        // from the fixed deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
        // End of file or a read error ends the wait at once; any partial line stays in pending_.
        if (n <= 0)
            return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

void LineProcess::kill()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
    reap();
}

void LineProcess::reap()
{
    if (pid_ <= 0)
        return;
    // A helper that does not end on its own within the wait is killed: no
    // test leaves a process behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        int status = 0;
        // WNOHANG polls every 2 ms. A waitpid error other than EINTR, such as no such child, also
        // ends the loop.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Clearing pid_ makes a later reap a no-op, as when kill() is followed by the destructor.
    pid_ = -1;
}

DeviceProcess::DeviceProcess(const TempBus& bus, const std::string& interfaceClass, const std::string& entry)
    : process_({WINPORT_TEST_DEVICE_HELPER, bus.path(), interfaceClass, entry})
{
    // The helper's first line is "ready <device path>" once its entry is on the bus.
    const auto line = process_.readLine();
    // rfind(prefix, 0) == 0 tests for a prefix; "ready " is 6 characters. A missing or other first
    // line leaves devicePath_ empty, so started() is false.
    if (line && line->rfind("ready ", 0) == 0)
        devicePath_ = line->substr(6);
}

bool DeviceProcess::leave()
{
    if (!process_.send("leave"))
        return false;
    const auto line = process_.readLine();
    return line && *line == "left";
}

HolderProcess::HolderProcess() : process_({WINPORT_TEST_OPEN_HELPER}) {}

DWORD HolderProcess::open(const std::string& hostPath)
{
    if (!process_.send("open " + hostPath))
        return ERROR_GEN_FAILURE;
    const auto line = process_.readLine();
    if (line && *line == "opened")
        return ERROR_SUCCESS;
    if (line && line->rfind("failed ", 0) == 0)
        return static_cast<DWORD>(std::stoul(line->substr(7)));
    ADD_FAILURE() << "the holder did not answer its open";
    return ERROR_GEN_FAILURE;
}

bool HolderProcess::close()
{
    // If the command cannot be sent, no answer is awaited.
    const auto line = process_.send("close") ? process_.readLine() : std::nullopt;
    return line && *line == "closed";
}

} // namespace iotest
