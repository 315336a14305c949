// Finding the boxes by their device-interface classes, and naming them.
#include "library_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr GUID kWinUsbInterfaceClass = {
    0x6EF938E6, 0xF39C, 0x42FA, {0x80, 0xE4, 0x68, 0xFB, 0xD8, 0xDA, 0x7F, 0xEE}};
constexpr GUID kPipeDriverInterfaceClass = {
    0x0416736F, 0x5F46, 0x4305, {0x9A, 0xEA, 0x14, 0xEE, 0xF7, 0x89, 0x44, 0xB3}};

// A device-information set, destroyed however the enumeration ends.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) noexcept : set_(set) {}
    ~DeviceInfoSet()
    {
        if (set_ != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const noexcept { return set_; }

private:
    HDEVINFO set_;
};

// The device path of one interface, or an empty text when its detail cannot be had.
std::wstring devicePathOf(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData)
{
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (required < kPathOffset + sizeof(WCHAR))
        return {};
    // DWORD elements keep the detail record aligned.
    std::vector<DWORD> block((required + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, nullptr))
        return {};
    // Bounded by the block, in case the path came back without its terminator.
    const std::size_t maxUnits = (required - kPathOffset) / sizeof(WCHAR);
    std::size_t length = 0;
    while (length < maxUnits && detail->DevicePath[length] != 0)
        ++length;
    return std::wstring(detail->DevicePath, length);
}

std::int32_t enumerateClass(const GUID& interfaceClass, const char* deviceName, std::int32_t kind)
{
    ChannelList& list = library().channelList;
    const DeviceInfoSet set(SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE)
        return list.count;

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index, &interfaceData);
         ++index) {
        std::wstring path = devicePathOf(set.get(), interfaceData);
        if (path.empty())
            continue; // an interface without a path cannot be opened: passed over
        appendChannelEntry(deviceName, std::move(path), kind);
    }
    return list.count;
}

} // namespace

extern "C" {

LANEBUS_API int32_t lanebusInitialize(void)
{
    LibraryState& state = library();
    if (state.initialized)
        return LANEBUS_OK;
    // The slots are emptied without closing what they held: their channels stay
    // with their threads, as a caller that reinitialises has closed them before.
    for (auto& slot : state.channelTable)
        static_cast<void>(slot.release());
    freeChannelList();
    state.initialized = true;
    return LANEBUS_OK;
}

LANEBUS_API int32_t lanebusDeinitialize(void)
{
    freeChannelList();
    library().initialized = false;
    return LANEBUS_OK;
}

LANEBUS_API int32_t lanebusEnumerate(void)
{
    freeChannelList();
    try {
        if (enumerateClass(kWinUsbInterfaceClass, kDeviceName, kWinUsbKind) == 0)
            enumerateClass(kPipeDriverInterfaceClass, kDeviceName, kPipeDriverKind);
    } catch (...) {
        // Memory ran out on the way: an empty list rather than one that lacks
        // some boxes and would give the others other ids.
        freeChannelList();
    }
    return library().channelList.count;
}

LANEBUS_API int32_t lanebusGetChannelCount(void) { return library().channelList.count; }

LANEBUS_API int32_t lanebusGetChannelName(uint32_t channelId, char* nameBuffer, uint32_t bufferSize)
{
    if (channelId >= kChannelSlots)
        return LANEBUS_ENOCHANNEL;
    const ChannelEntry* entry = library().channelList.find(channelId);
    if (entry == nullptr)
        return LANEBUS_ENOCHANNEL;
    // The name, then zero bytes up to bufferSize; cut without a terminator when it does not fit.
    if (bufferSize > 0) // strncpy wants a buffer even for nothing to write
        std::strncpy(nameBuffer, entry->name.data(), bufferSize);
    return LANEBUS_OK;
}

} // extern "C"
