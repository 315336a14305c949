// CreateFileW and the transfers on what it opens: the device sockets of the
// simulated bus (a WinUSB device path, or a pipe file below a device path).
#include "bus_connection.h"
#include "fd_guard.h"
#include "hook_point.h"
#include "io_engine.h"
#include "kernel_object.h"

#include "winport/bus_protocol.h"
#include "winport/wide_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winport {
namespace {

using busio::ConnectionPtr;

// What a socket carries decides which transfers make sense on it; a read on
// a write pipe would swallow the answers its writes wait for.
enum class Role { DeviceFile, In, Out };

class FileObject final : public KernelObject {
public:
    FileObject(ConnectionPtr connection, Role role, bool overlapped, busio::FolderPtr entryFolder)
        : connection(std::move(connection)), role(role), overlapped(overlapped),
          entryFolder(std::move(entryFolder))
    {
    }

    void handleClosed() override
    {
        // Reads issued through this handle, on this socket or (WinUSB) on an
        // endpoint socket, end now; then the device sees the close.
        busio::IoEngine::instance().cancel(handle.load(), nullptr);
        busio::disconnect(connection);
    }

    const ConnectionPtr connection;
    const Role role;
    const bool overlapped;
    const busio::FolderPtr entryFolder; // device files only
    std::atomic<HANDLE> handle{nullptr};
};

HANDLE failOpen(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The role of a socket named `name`, false for a name no device uses.
bool roleOfSocket(const std::string& name, Role& role)
{
    if (name == bus::kReadPipeName) {
        role = Role::In;
    } else if (name == bus::kWritePipeName) {
        role = Role::Out;
    } else if (name == bus::kDeviceFileName) {
        role = Role::DeviceFile;
    } else if (name.size() == 4 && name.compare(0, 2, "ep") == 0 && isHexDigit(name[2]) &&
               isHexDigit(name[3])) {
        role = std::stoi(name.substr(2), nullptr, 16) & 0x80 ? Role::In : Role::Out;
    } else {
        return false;
    }
    return true;
}

DWORD openError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: // a symbolic link where a folder should be
        return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
    }
}

// Where a device path leads on the bus: the folder that holds its last name,
// opened one name at a time from the checked bus folder without following a
// symbolic link, so nothing outside the bus folder is ever reached.
struct BusPlace {
    busio::FolderPtr folder; // null: `error` says why
    std::string name;
    DWORD error = ERROR_SUCCESS;
};

BusPlace placeOnBus(const std::string& path)
{
    BusPlace place;
    std::string problem;
    const std::string busFolder = withoutTrailingSlashes(bus::busDirectory());
    auto folder = std::make_shared<const busio::OpenFolder>(bus::openBusFolder(busFolder, problem));
    if (folder->fd() < 0) {
        place.error = ERROR_ACCESS_DENIED; // whoever else can write there can pose as a box
        return place;
    }
    std::string relative;
    if (busFolder == "/" && path.size() > 1 && path[0] == '/')
        relative = path.substr(1);
    else if (path.size() > busFolder.size() && path.compare(0, busFolder.size(), busFolder) == 0 &&
             path[busFolder.size()] == '/')
        relative = path.substr(busFolder.size() + 1);
    else {
        place.error = ERROR_FILE_NOT_FOUND; // no device of this bus has that name
        return place;
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        const std::string name = relative.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            place.error = ERROR_ACCESS_DENIED; // would lead out of the bus folder
            return place;
        }
        names.push_back(name);
    }
    if (names.empty()) {
        place.error = ERROR_ACCESS_DENIED; // the bus folder itself is no device
        return place;
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next =
            ::openat(folder->fd(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            place.error = openError(errno);
            return place;
        }
        folder = std::make_shared<const busio::OpenFolder>(next);
    }
    place.folder = std::move(folder);
    place.name = names.back();
    return place;
}

std::shared_ptr<FileObject> lookupFile(HANDLE handle) { return lookupHandle<FileObject>(handle); }

} // namespace

namespace busio {

std::optional<DeviceFile> lookupDeviceFile(HANDLE handle)
{
    const auto file = lookupFile(handle);
    if (!file || file->role != Role::DeviceFile) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    return DeviceFile{file->connection, file->entryFolder};
}

} // namespace busio
} // namespace winport

HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile)
{
    using namespace winport;
    if (fileName == nullptr)
        return failOpen(ERROR_INVALID_PARAMETER);
    // Only devices are opened here, and devices are never created.
    if (creationDisposition != OPEN_EXISTING || templateFile != nullptr)
        return failOpen(ERROR_NOT_SUPPORTED);

    std::wstring wide(fileName);
    for (wchar_t& c : wide)
        if (c == L'\\')
            c = L'/';
    const auto converted = wideToHostPath(wide.c_str());
    if (!converted)
        return failOpen(ERROR_FILE_NOT_FOUND); // no host file can have that name
    if (converted->empty())
        return failOpen(ERROR_PATH_NOT_FOUND);
    const BusPlace place = placeOnBus(withoutTrailingSlashes(*converted));
    if (!place.folder)
        return failOpen(place.error);

    // Opened once without following a link: what is checked below is what
    // is connected to.
    FdGuard named(::openat(place.folder->fd(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (named.get() < 0)
        return failOpen(errno == ENOENT ? ERROR_FILE_NOT_FOUND : openError(errno));
    struct stat info {};
    if (::fstat(named.get(), &info) != 0)
        return failOpen(openError(errno));

    busio::FolderPtr entryFolder;
    Role role = Role::DeviceFile;
    ConnectionPtr connection;
    if (S_ISDIR(info.st_mode)) {
        // A WinUSB device path names the entry folder; its device file is inside.
        entryFolder = std::make_shared<const busio::OpenFolder>(named.release());
        const FdGuard device(::openat(entryFolder->fd(), bus::kDeviceFileName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (device.get() < 0)
            return failOpen(ERROR_ACCESS_DENIED); // a folder that is no device
        connection = busio::connectToSocketFile(device.get());
    } else if (roleOfSocket(place.name, role)) {
        if (role == Role::DeviceFile)
            entryFolder = place.folder;
        connection = busio::connectToSocketFile(named.get());
    } else {
        return failOpen(ERROR_ACCESS_DENIED);
    }
    if (!connection)
        return INVALID_HANDLE_VALUE;
    const auto file = std::make_shared<FileObject>(
        connection, role, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, std::move(entryFolder));
    HANDLE handle = insertHandle(file);
    file->handle = handle;
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped)
{
    using namespace winport;
    if (bytesRead != nullptr)
        *bytesRead = 0;
    const auto file = lookupFile(handle);
    if (!file)
        return FALSE;
    if (file->role != Role::In)
        return fail(ERROR_NOT_SUPPORTED);
    if (file->overlapped) {
        // An overlapped handle reads only asynchronously (Windows asks for the OVERLAPPED too).
        return busio::startRead(file->connection, handle, buffer, bytesToRead, bytesRead, overlapped);
    }
    return busio::readTransfer(file->connection, handle, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped)
{
    using namespace winport;
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    const auto file = lookupFile(handle);
    if (!file)
        return FALSE;
    if (overlapped != nullptr || file->role != Role::Out)
        return fail(ERROR_NOT_SUPPORTED); // writes are synchronous, and only on OUT sockets
    return busio::writeTransfer(file->connection, buffer, bytesToWrite, bytesWritten);
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    using namespace winport;
    if (bytesTransferred != nullptr)
        *bytesTransferred = 0;
    // Any file handle will do: the state lives with the OVERLAPPED, so a
    // WinUSB read on an endpoint is asked about through its device file.
    if (!lookupFile(handle))
        return FALSE;
    if (overlapped == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (WINPORT_FAULT(OverlappedResult))
        return FALSE;

    busio::IoEngine& engine = busio::IoEngine::instance();
    ULONG_PTR status = 0;
    ULONG_PTR count = 0;
    bool pending = false;
    engine.readResult(overlapped, status, count, pending);
    if (status == STATUS_PENDING && wait && pending) {
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED)
                return FALSE;
        } else {
            engine.waitUntilDone(overlapped);
        }
        engine.readResult(overlapped, status, count, pending);
    }
    // Still pending: not asked to wait, the event was signalled by someone
    // else, or no transfer of ours will ever complete this OVERLAPPED.
    if (status == STATUS_PENDING)
        return fail(ERROR_IO_INCOMPLETE);
    if (bytesTransferred != nullptr)
        *bytesTransferred = static_cast<DWORD>(count);
    return status == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(status));
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped)
{
    using namespace winport;
    if (!lookupFile(handle))
        return FALSE;
    // Synchronous, unlike Windows: when this returns, the cancelled reads
    // have completed and will not touch their buffers again.
    if (busio::IoEngine::instance().cancel(handle, overlapped) == 0)
        return fail(ERROR_NOT_FOUND);
    return TRUE;
}
