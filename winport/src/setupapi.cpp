// Device-interface enumeration: the present interfaces of a class are the
// entry folders under the class's folder in the bus folder.
#include "fd_guard.h"
#include "hook_point.h"
#include "kernel_object.h"

#include "winport/bus_protocol.h"
#include "winport/setupapi.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace winport {
namespace {

class DeviceInfoSet final : public KernelObject {
public:
    DeviceInfoSet(const GUID& interfaceClass, std::vector<std::wstring> paths)
        : interfaceClass(interfaceClass), paths(std::move(paths))
    {
    }

    const GUID interfaceClass;
    const std::vector<std::wstring> paths; // sorted by entry name; fixed when the set is made
};

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string classFolderName(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// UTF-8 to UTF-16 units (in wchar_t, as on Windows); empty for bytes that
// are not UTF-8, since no wide path could name such a folder.
std::optional<std::wstring> hostPathToWide(const std::string& path)
{
    std::wstring out;
    for (std::size_t i = 0; i < path.size();) {
        const auto lead = static_cast<unsigned char>(path[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > path.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(path[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt; // overlong forms and surrogates are not UTF-8
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += length;
    }
    return out;
}

// Says once on stderr why the bus folder is refused: winport has no window
// of its own, and enumeration repeats every few seconds during an update.
// A folder that is fit again lets the next refusal be told anew.
void reportBusFolder(const std::string& problem)
{
    static std::mutex mutex;
    static std::string lastTold;
    std::lock_guard<std::mutex> lock(mutex);
    if (problem == lastTold)
        return;
    lastTold = problem;
    if (!problem.empty())
        std::fprintf(stderr, "winport: %s; no device is listed (WINPORT_BUS_DIR chooses the bus folder)\n",
                     problem.c_str());
}

// Entry folders of the class whose devices are alive, by name; a missing
// class folder has none. Everything is found from the checked bus folder
// descriptor `bus`, nothing through a symbolic link; `busFolder` only names it.
std::vector<std::wstring> presentInterfaces(int bus, const std::string& busFolder, const GUID& interfaceClass)
{
    const std::string className = classFolderName(interfaceClass);
    std::vector<std::string> names;
    FdGuard classFd(::openat(bus, className.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (classFd.get() < 0)
        return {};
    DIR* dir = ::fdopendir(classFd.get());
    if (dir == nullptr)
        return {};
    classFd.release(); // the stream owns it now
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue; // hidden: an entry still being made or taken away
        const FdGuard entryFd(::openat(::dirfd(dir), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (entryFd.get() >= 0 && bus::entryIsPresent(entryFd.get()))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    // The name that CreateFileW takes back, and resolves again from the bus folder.
    const std::string folder = busFolder + "/" + className;
    std::vector<std::wstring> paths;
    for (const std::string& name : names)
        if (auto wide = hostPathToWide(folder + "/" + name))
            paths.push_back(std::move(*wide));
    return paths;
}

std::shared_ptr<DeviceInfoSet> lookupSet(HDEVINFO set) { return lookupHandle<DeviceInfoSet>(set); }

constexpr DWORD kDetailHead = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

} // namespace
} // namespace winport

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags)
{
    using namespace winport;
    // Present device interfaces of one class is all the product asks for.
    if (classGuid == nullptr || enumerator != nullptr ||
        flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string busFolder = bus::busDirectory();
    std::string problem;
    const FdGuard busFd(bus::openBusFolder(busFolder, problem));
    reportBusFolder(problem);
    if (busFd.get() < 0) {
        // Whoever else can write there can pose as a box: list nothing from it.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    WINPORT_BEFORE_BUS_FOLDER_LISTED();
    return insertHandle(
        std::make_shared<DeviceInfoSet>(*classGuid, presentInterfaces(busFd.get(), busFolder, *classGuid)));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    using namespace winport;
    const auto infoSet = lookupSet(set);
    if (!infoSet)
        return FALSE;
    if (deviceInfo != nullptr || interfaceClassGuid == nullptr || interfaceData == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // The set holds interfaces of its own class only.
    if (!sameGuid(*interfaceClassGuid, infoSet->interfaceClass) ||
        memberIndex >= infoSet->paths.size())
        return fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = infoSet->interfaceClass;
    interfaceData->Flags = 1; // SPINT_ACTIVE
    interfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1; // 0: not filled in here
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo)
{
    using namespace winport;
    const auto infoSet = lookupSet(set);
    if (!infoSet)
        return FALSE;
    if (interfaceData == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo != nullptr)
        return fail(ERROR_NOT_SUPPORTED); // nothing here describes the device node
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR member = interfaceData->Reserved;
    if (member == 0 || member > infoSet->paths.size())
        return fail(ERROR_INVALID_PARAMETER);
    const std::wstring& path = infoSet->paths[member - 1];

    const DWORD required = kDetailHead + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    if (detail == nullptr) {
        if (detailSize != 0)
            return fail(ERROR_INVALID_USER_BUFFER);
    } else if (detailSize < kDetailHead + sizeof(WCHAR) ||
               detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (detail == nullptr || detailSize < required)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    // Past the declared one-unit array: the caller sized the block for the whole path.
    std::memcpy(reinterpret_cast<unsigned char*>(detail) + kDetailHead, path.c_str(),
                (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    if (!winport::lookupSet(set))
        return FALSE;
    return CloseHandle(set);
}
