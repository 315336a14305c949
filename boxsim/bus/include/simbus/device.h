// The device side of the simulated bus: makes one device interface present in
// the bus folder and serves the host's connections to it, following the wire
// contract in winport/bus_protocol.h.
//
// A device holds its entry name in its class from its first join until it
// lets go of it (release(), or its end), also while it is away between leave()
// and join(): another device of that name and class is refused meanwhile. It
// holds the name by a lock on a file of its own in the class folder (see
// nameLockFileName), which the kernel lets go of when the process dies.
//
// Tests use it in-process; the box simulator builds on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace simbus {

// join() found its entry name held by another live device, present or away.
// An EEXIST system_error.
class NameInUse : public std::system_error {
public:
    NameInUse(std::string name, std::string entryPath);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& name() const { return name_; }
    const std::string& entryPath() const { return entryPath_; }

private:
    std::string name_;
    std::string entryPath_;
    std::string message_;
};

// join() refused the bus folder (see winport::bus::openBusFolder); the
// message names the folder and what is wrong with it.
class BusFolderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which device interface class the entry appears under (its class folder).
enum class InterfaceClass { WinUsb, PipeDriver };

struct Endpoint {
    std::uint8_t pipeType;            // USBD_PIPE_TYPE (2: bulk, 3: interrupt, ...)
    std::uint8_t address;             // bit 7 set: IN
    std::uint16_t maxPacketSize = 512;
    std::uint8_t interval = 0;
};

// The moments of joining, leaving and letting go of the name, in the order
// they come; see DeviceConfig::afterStep.
enum class MembershipStep {
    NameFileOpened,   // the name's lock file is open, not yet locked
    NameHeld,         // the name is this device's (at the first join only)
    FolderMade,       // a hidden folder is made (for the entry, for leaving, as a
                      // dead entry's grave), not yet locked
    FolderLocked,     // ... and locked
    PresenceHeld,     // the new entry folder holds its locked presence file
    SocketsBound,     // ... and its sockets
    DeadEntryLocked,  // a dead device's entry of the same name is locked for removal
    DeadEntryMoved,   // ... moved to a hidden grave
    DeadEntryCleared, // ... and emptied, the folder still there
    EntryPlaced,      // the entry shows under its name
    EntryHidden,      // leaving: the entry is moved to a hidden name
    SocketsRemoved,   // ... its sockets are removed
    PresenceRemoved,  // ... its presence file is removed
    EntryRemoved,     // ... its folder is removed
    NameReleased,     // the name's lock file is removed, the lock not yet let go
};

// Longest entry name: a file name (NAME_MAX) less what the hidden folders add.
constexpr std::size_t kMaxEntryNameLength = 255 - 8;

// The file in the class folder whose lock holds an entry name while its
// device lives: "." + entryName + ".lock". Hidden, like every name that is no
// entry, and of a shape that no hidden entry folder has.
std::string nameLockFileName(const std::string& entryName);

struct DeviceConfig {
    InterfaceClass interfaceClass = InterfaceClass::WinUsb;
    // Folder name of the entry; must not be empty, start with "." or hold "/",
    // and is at most kMaxEntryNameLength bytes.
    std::string entryName;

    // What the WinUSB device file reports; unused by the pipe-driver class.
    std::uint8_t speed = 3; // HighSpeed
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClassCode = 0xFF;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t interfaceString = 0; // iInterface
    // bNumEndpoints as reported; unset: endpoints.size(). Lets a test present
    // a device whose descriptor disagrees with the pipes it really has.
    std::optional<std::uint8_t> declaredEndpointCount;
    // One socket each; addresses must be distinct. At most 255.
    std::vector<Endpoint> endpoints = {{2, 0x81}, {2, 0x02}};
    std::uint8_t failures = 0; // winport::bus::kFail* bits

    // Empty: winport::bus::busDirectory(), read when the Device is made.
    std::string busDir;
    // Longest that sendIn()/failRead() wait for the host to make room.
    std::chrono::milliseconds inSendTimeout{10000};
    // For tests: called by leave(), on its thread, just before the device
    // ends its connections; it may wake an OUT handler that waits for it.
    std::function<void()> beforeConnectionsEnd;
    // For tests: called on the thread that joins, leaves or releases, right
    // after each step of it, so that a test can pause the device or end its
    // process at that moment.
    std::function<void(MembershipStep)> afterStep;
};

// The device's answer to one OUT transfer.
struct OutReply {
    bool ok = true;
    std::uint32_t value = 0; // ok: bytes taken; else the Windows error code

    static OutReply accept(std::uint32_t count) { return {true, count}; }
    static OutReply fail(std::uint32_t error) { return {false, error}; }
};

// Called for every OUT transfer, one call at a time, on the device's thread
// that reads the transfer's connection. endpointAddress is the OUT endpoint's
// address, or 0x01 for the pipe driver's write pipe "PIPE01". It may call
// sendIn()/failRead() but not join()/leave()/release(). An exception fails the transfer
// with ERROR_GEN_FAILURE.
using OutHandler = std::function<OutReply(std::uint8_t endpointAddress, const std::uint8_t* data,
                                          std::size_t size)>;

class Device {
public:
    // Checks the configuration (std::invalid_argument); does not join the bus.
    explicit Device(DeviceConfig config);
    ~Device(); // releases
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Makes the entry appear atomically and starts serving it. Does nothing
    // when already present. The bus folder is made when missing and must be
    // the user's own (BusFolderRefused). The first join takes the name; one
    // that another live device holds, on the bus or away, makes it throw
    // NameInUse. An entry of the same name whose device is dead (its process
    // ended without leaving) is replaced. Otherwise throws std::system_error
    // (EEXIST when something that is no device's entry holds the name). A
    // first join that fails lets go of the name again; a later one keeps it.
    //
    // Each join also clears away what devices of its class that died while
    // joining or leaving left behind.
    //
    // While present the device holds the entry's presence lock, and a WinUSB
    // device file takes one open at a time (winport/bus_protocol.h).
    void join();
    // Removes the entry atomically, closes every connection (the host's
    // transfers fail) and stops serving. Does nothing when absent. The name
    // stays this device's.
    void leave();
    // Leaves, and lets go of the name, so another device may take it. The
    // next join takes it again.
    void release();
    bool present() const;
    // <bus>/<class folder>/<entryName>, whether present or not.
    std::string devicePath() const;

    // Takes effect for transfers that arrive after it returns.
    void setOutHandler(OutHandler handler);

    // Later opens of that socket get kRefuse with `error` instead of kHello
    // (until acceptOpen). Open connections stay. Kept across leave()/join().
    // Unknown socket names throw std::invalid_argument here and below.
    void refuseOpen(const std::string& socketName, std::uint32_t error);
    void acceptOpen(const std::string& socketName);

    // One IN transfer (kData + payload) to the most recently opened live
    // connection of the IN socket: endpointAddress 0 means "PIPE00" or the first
    // bulk IN endpoint. False when no host has it open, size > kMaxTransfer, the
    // connection broke, or the host left it full past inSendTimeout. An address
    // that is not one of this device's IN sockets throws std::invalid_argument.
    // Safe from any thread.
    bool sendIn(const void* data, std::size_t size, std::uint8_t endpointAddress = 0);
    // Makes the host's next read on that socket fail with `error` (kFailed).
    bool failRead(std::uint32_t error, std::uint8_t endpointAddress = 0);

    // True once the host holds a live connection to the socket; false on timeout.
    bool waitForConnection(const std::string& socketName, std::chrono::milliseconds timeout);
    std::size_t liveConnections(const std::string& socketName) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace simbus
