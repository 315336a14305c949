// The simulated bus: how a device interface is laid out in the bus folder and
// what crosses the sockets between the host side (winport) and a device.
//
// Bus folder (busDirectory()):
//   <bus>/<class GUID, lowercase in braces>/<entry>/     one device interface
// The device path that enumeration reports is the entry folder's path. Entries
// appear and vanish atomically (made under a name starting with "." and renamed);
// names starting with "." are never listed. Enumeration lists entries sorted by name.
//
// The bus folder is the user's own (openBusFolder): anyone who can write in
// it, or in a folder above it, can pose as a box. Hosts list nothing from, and
// devices join nothing in, a folder that another user owns or may write to,
// that is a symbolic link, or whose path passes through another user's folder
// or link. Both sides open it once and work relative to that descriptor; a
// socket is opened without following a link, checked, and connected through
// that descriptor; and each end of a connection checks that the other runs as
// the same user (peerIsThisUser).
//
// An entry is present only while its device is alive: the device holds an
// open-file-description write lock (F_OFD_SETLK) on the regular file
// kPresenceFileName in the entry from before the entry appears until after it
// has gone, and the kernel lets go of it when the device process dies. An
// entry whose lock nobody holds is a dead device's: it is not listed, and a
// device that joins under its name takes its place (after taking that lock
// itself, so that only one can).
//
// A WinUSB device file is held by one open at a time, as WinUSB holds a
// device: while a host's connection to "device" is live, the device refuses
// further opens with kRefuse 5 (ERROR_ACCESS_DENIED); a host that closes or
// dies lets go at once. The pipe driver's files take any number of opens, as
// the bulk-transfer driver does (it neither opens its device exclusively nor
// checks share access); IN data then goes to the most recent one.
//
// Sockets (SOCK_SEQPACKET, one message per transfer) inside an entry:
//   pipe-driver class:  "PIPE00" read pipe (IN data), "PIPE01" write pipe (OUT data)
//   WinUSB class:       "device" the device file; "ep%02x" one per endpoint address
//
// Every message carries at least its tag byte: on SOCK_SEQPACKET an empty
// message could not be told from the other side closing.
// Every connection starts with one message from the device:
//   kHello                        the open is accepted
//   kRefuse  u32 error            the open is refused with that Windows error code;
//                                 the device then closes the connection
// Then, per socket kind:
//   OUT (write pipe, OUT endpoint): host sends kWrite + payload; the device answers
//     kAccepted u32 count  (bytes taken; fewer than sent is a short write)
//     kFailed   u32 error  (the write fails with that error code)
//   IN (read pipe, IN endpoint): the device sends, whenever it likes, to the most
//   recently opened live connection of that socket,
//     kData + payload      one completed IN transfer (payload may be empty)
//     kFailed u32 error    the host's next read fails with that error code
//   device file: host sends kQueryDescriptor; the device answers kDescriptor + DeviceDescriptor
// A message the device does not understand is answered kFailed 87 (ERROR_INVALID_PARAMETER).
// A connection that closes (the device left the bus) fails every pending and later transfer.
// Integers are little-endian.
#pragma once

#include <cstdint>
#include <string>

namespace winport::bus {

enum Tag : std::uint8_t {
    kHello = 'H',
    kRefuse = 'R',
    kWrite = 'W',
    kAccepted = 'A',
    kFailed = 'F',
    kData = 'D',
    kQueryDescriptor = 'Q',
    kDescriptor = 'S',
};

// Interface classes as folder names.
constexpr const char* kWinUsbClassFolder = "{6ef938e6-f39c-42fa-80e4-68fbd8da7fee}";
constexpr const char* kPipeDriverClassFolder = "{0416736f-5f46-4305-9aea-14eef78944b3}";

constexpr const char* kReadPipeName = "PIPE00";
constexpr const char* kWritePipeName = "PIPE01";
constexpr const char* kDeviceFileName = "device";
constexpr const char* kPresenceFileName = "present";
// The presence file while it is made and locked, before it takes its name.
constexpr const char* kPresenceMakingName = ".present-new";

// Answer to kQueryDescriptor, after the tag. Endpoint entries follow it.
#pragma pack(push, 1)
struct DeviceDescriptor {
    std::uint8_t speed;             // WinUsb_QueryDeviceInformation(DEVICE_SPEED)
    std::uint8_t interfaceDescriptor[9]; // USB_INTERFACE_DESCRIPTOR as the device reports it
    std::uint8_t failures;          // kFail* bits: which WinUSB set-up calls the device refuses
    std::uint8_t endpointCount;     // entries that follow
};
struct EndpointDescriptor {
    std::uint8_t pipeType;          // USBD_PIPE_TYPE
    std::uint8_t address;           // bit 7 set: IN
    std::uint16_t maxPacketSize;
    std::uint8_t interval;
};
#pragma pack(pop)

constexpr std::uint8_t kFailInitialize = 0x1;
constexpr std::uint8_t kFailSpeedQuery = 0x2;
constexpr std::uint8_t kFailInterfaceQuery = 0x4;

// Largest payload of one transfer; a message is at most its tag and this many bytes.
constexpr std::size_t kMaxTransfer = 64 * 1024;

// "ep81" for endpoint address 0x81.
std::string endpointSocketName(std::uint8_t address);

// The bus folder: $WINPORT_BUS_DIR, else $XDG_RUNTIME_DIR/kovaflash-bus, else
// /tmp/kovaflash-bus-<uid>.
std::string busDirectory();

// Opens the bus folder `path` once and checks it through that descriptor, so
// that a folder swapped in under its name later is never used. The whole path
// is walked from "/" (a relative one from the current folder) one name at a
// time, each opened without following a link from the folder checked before
// it. Every folder on the way, and every symbolic link, must be this
// process's effective user's or root's, and a folder that others may write to
// must be sticky (as /tmp); a link that passes is followed by walking its
// target the same way (at most 40 links). Missing folders are made on the way
// (mode 0700) and then checked like the rest. The bus folder itself is no
// symbolic link (trailing slashes are dropped, so one written with one is
// still refused), a folder, owned by the effective user and writable by no
// one else. /proc must be mounted: sockets are reached through it
// (pathInFolder). Every later step works relative to the descriptor (O_PATH;
// the caller closes it). -1 with `problem` set, in a sentence that names the
// bus folder and what on its path is unfit; nothing is made then.
int openBusFolder(const std::string& path, std::string& problem);

// A path that reaches `name` in the open folder `folder` without resolving any
// folder above it by name again ("/proc/self/fd/<folder>/<name>"), for bind
// and connect, which take no descriptor of a folder.
std::string pathInFolder(int folder, const std::string& name);

// A path that reaches exactly what the descriptor `fd` (O_PATH will do) is
// open on ("/proc/self/fd/<fd>"): connect through it reaches the socket that
// was checked through `fd`, whatever has taken its name since.
std::string pathThrough(int fd);

// Whether the other end of the connected UNIX socket `fd` runs as this
// process's effective user: a socket served (or opened) by another user is no
// part of this user's bus.
bool peerIsThisUser(int fd);

// Whether a live device holds the presence lock of the entry folder `entry`
// (opened with O_PATH or for reading; see above). Never takes the lock, so it
// cannot get in the way of a device that is joining.
bool entryIsPresent(int entryFolder);

// Makes kPresenceFileName in the open folder `folder` and takes the presence
// lock on it; the file shows under its name only once locked, so no one finds
// it unclaimed. The descriptor holds the presence until it is closed; -1 with
// errno on failure.
int holdPresence(int folder);
// Takes the presence lock of the existing entry `entryName` in the open class
// folder `classFolder`, for a device that replaces a dead one. -1 with errno
// EWOULDBLOCK while a live device holds it, ENOENT when the entry has no
// presence file, ENOTDIR when the entry is no folder (a symbolic link is not
// followed), or another errno.
int takePresence(int classFolder, const std::string& entryName);

} // namespace winport::bus
