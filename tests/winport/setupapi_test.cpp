// Device-interface enumeration over the bus folder: which entries a set
// holds and in what order, the detail sizes, and misuse.
#include "io_support.h"

#include "winport/bus_protocol.h"
#include "winport/setupapi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace iotest;

constexpr GUID kWinUsbClass = {0x6ef938e6, 0xf39c, 0x42fa, {0x80, 0xe4, 0x68, 0xfb, 0xd8, 0xda, 0x7f, 0xee}};
constexpr GUID kPipeClass = {0x0416736f, 0x5f46, 0x4305, {0x9a, 0xea, 0x14, 0xee, 0xf7, 0x89, 0x44, 0xb3}};
constexpr GUID kOtherClass = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
// The only flag set SetupDiGetClassDevsW accepts here; OnlyPresentDeviceInterfacesCanBeAskedFor
// shows each other combination it tries, and a null class, being refused with
// ERROR_INVALID_PARAMETER.
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// A device-info set that destroys itself.
class DeviceSet {
public:
    // The class is kept so that paths() enumerates the same class the set was made for. A failed
    // SetupDiGetClassDevsW leaves INVALID_HANDLE_VALUE in set_, which the destructor skips and the
    // tests check with get().
    explicit DeviceSet(const GUID& guid) : guid_(guid), set_(SetupDiGetClassDevsW(&guid, nullptr, nullptr, kFlags)) {}
    ~DeviceSet()
    {
        if (set_ != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set_);
    }
    // Copies are barred because two copies would each destroy the same list.
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return set_; }

    // Every device path in the set, in enumeration order.
    std::vector<std::wstring> paths() const
    {
        std::vector<std::wstring> out;
        // Enumeration has no count, so indices are tried from 0 until the call fails. Any failure
        // ends the loop, but only ERROR_NO_MORE_ITEMS passes; another error still returns the
        // paths gathered so far, after recording a test failure.
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &guid_, index, &data)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                return out;
            }
            out.push_back(path(data));
        }
    }

    // Uses the usual two-call pattern. The first call, with no buffer, must fail with
    // ERROR_INSUFFICIENT_BUFFER and report the byte count. The block is made of max_align_t so the
    // detail struct is suitably aligned, and the +1 rounds up. For example, with a required 100
    // and a 16-byte max_align_t, that is 6 + 1 = 7 units, or 112 bytes, never fewer than required.
    // cbSize is the struct's size, not the buffer's: DetailSizesAndBufferChecks shows the buffer's
    // size being refused.
    static std::wstring path(SP_DEVICE_INTERFACE_DATA& data, HDEVINFO set)
    {
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<std::max_align_t> block(required / sizeof(std::max_align_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            ADD_FAILURE() << "detail: " << GetLastError();
            // On a failed second call an empty path is returned, so a caller's comparison fails
            // visibly as well.
            return {};
        }
        return detail->DevicePath;
    }
    std::wstring path(SP_DEVICE_INTERFACE_DATA& data) const { return path(data, set_); }

private:
    GUID guid_;
    HDEVINFO set_;
};

// Widens byte by byte, so it is right only for ASCII. NonAsciiEntryNamesComeBackAsUtf16AndOpen
// compares against explicit UTF-16 units instead.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class SetupApiTest : public ::testing::Test {
protected:
    TempBus bus;
};

TEST_F(SetupApiTest, AClassWithoutAFolderIsAnEmptySet)
{
    DeviceSet set(kOtherClass);
    ASSERT_NE(set.get(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(set.paths().empty());
}

TEST_F(SetupApiTest, EntriesAreListedByNameUnderTheirOwnClassOnly)
{
    // Devices are made in an order that is not the expected one, so the set's order cannot come
    // from creation or join order.
    simbus::Device c(winUsbDevice(bus, "c-box"));
    simbus::Device a(winUsbDevice(bus, "a-box"));
    simbus::Device b(winUsbDevice(bus, "B-box"));
    simbus::Device pipes(pipeDevice(bus, "pipes"));
    for (simbus::Device* d : {&c, &a, &b, &pipes})
        d->join();
    // Neither a hidden folder (an entry being made) nor a stray file is an interface.
    const std::string classFolder = bus.path() + "/" + winport::bus::kWinUsbClassFolder;
    // Both are made only after the devices joined, inside the same class folder, so the
    // enumeration must skip them, not merely find nothing to skip.
    ASSERT_EQ(::mkdir((classFolder + "/.in-the-making").c_str(), 0700), 0);
    std::ofstream(classFolder + "/stray") << "x";

    // The expected order is byte order of the names: 'B' (0x42) sorts before 'a' (0x61), which
    // sorts before 'c'. The pipe device must appear only in its own class.
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(),
              (std::vector<std::wstring>{wide(b.devicePath()), wide(a.devicePath()), wide(c.devicePath())}));
    EXPECT_EQ(DeviceSet(kPipeClass).paths(), std::vector<std::wstring>{wide(pipes.devicePath())});
}

TEST_F(SetupApiTest, ASetIsASnapshotAndANewSetSeesPresenceChanges)
{
    simbus::Device first(winUsbDevice(bus, "first"));
    simbus::Device second(winUsbDevice(bus, "second"));
    first.join();
    // Taken while only the first device has joined. The join and leave that follow must not change
    // what this set lists.
    DeviceSet before(kWinUsbClass);
    second.join();
    first.leave();

    // The snapshot still lists the device that has since left, while a fresh set lists only the
    // one that joined after it.
    EXPECT_EQ(before.paths(), std::vector<std::wstring>{wide(first.devicePath())});
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(), std::vector<std::wstring>{wide(second.devicePath())});
    second.leave();
    EXPECT_TRUE(DeviceSet(kWinUsbClass).paths().empty());
}

TEST_F(SetupApiTest, OnlyEntriesOfLiveDevicesAreListedAndADeadOnesNameCanBeTakenAgain)
{
    // Devices that run in processes of their own, so one can be killed without leaving normally.
    DeviceProcess doomed(bus, "winusb", "doomed");
    DeviceProcess alive(bus, "winusb", "alive");
    ASSERT_TRUE(doomed.started());
    ASSERT_TRUE(alive.started());
    const std::string doomedPath = doomed.devicePath();
    // 'alive' sorts before 'doomed', so it comes first.
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(), (std::vector<std::wstring>{wide(alive.devicePath()), wide(doomedPath)}));

    doomed.kill();
    struct stat info {};
    // The entry outlives its process, so listing must judge whether a device is live, not merely
    // whether its folder exists.
    ASSERT_EQ(::stat(doomedPath.c_str(), &info), 0) << "a process that dies leaves its entry behind";
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(), std::vector<std::wstring>{wide(alive.devicePath())});
    // A folder that no device holds is not a present device either.
    ASSERT_EQ(::mkdir((bus.path() + "/" + winport::bus::kWinUsbClassFolder + "/made-by-hand").c_str(), 0700), 0);
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(), std::vector<std::wstring>{wide(alive.devicePath())});

    // Reuses the dead device's name. It must take over the stale entry: the same path is listed
    // again, and its device file opens.
    simbus::Device successor(winUsbDevice(bus, "doomed"));
    successor.join();
    EXPECT_EQ(DeviceSet(kWinUsbClass).paths(), (std::vector<std::wstring>{wide(alive.devicePath()), wide(doomedPath)}));
    EXPECT_TRUE(openDeviceFile(successor).valid()) << GetLastError();
}

TEST_F(SetupApiTest, InterfaceDataCarriesTheClassAndAnActiveFlag)
{
    simbus::Device device(winUsbDevice(bus));
    device.join();
    DeviceSet set(kWinUsbClass);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kWinUsbClass, 0, &data));
    EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kWinUsbClass, sizeof(GUID)), 0);
    // Flags is expected to be exactly 1 for an interface of a present device.
    EXPECT_EQ(data.Flags, 1u);
    SetLastError(0);
    // Asking the set for a class other than its own fails even at index 0, with the same error as
    // running off the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kPipeClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS) << "the set holds no interface of another class";
}

TEST_F(SetupApiTest, DetailSizesAndBufferChecks)
{
    simbus::Device device(winUsbDevice(bus));
    device.join();
    DeviceSet set(kWinUsbClass);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kWinUsbClass, 0, &data));

    const std::wstring expected = wide(device.devicePath());
    // The reported size is the offset of DevicePath plus the path in WCHARs with its terminator.
    // For example, a 10-character path needs head + 11 * sizeof(WCHAR) bytes.
    const DWORD head = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const DWORD required = head + static_cast<DWORD>((expected.size() + 1) * sizeof(WCHAR));
    DWORD reported = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &reported, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(reported, required);

    struct Case {
        const char* what;
        DWORD interfaceCbSize;
        DWORD detailCbSize;
        DWORD blockSize;
        DWORD error; // 0: succeeds
    };
    // One case succeeds. The next is one WCHAR short of the terminator. The last two set a wrong
    // cbSize on one struct each: the detail's cbSize given the buffer size, and the interface
    // data's cbSize 4 too large.
    const Case cases[] = {
        {"exact size", sizeof data, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), required, 0},
        {"one unit short", sizeof data, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), required - DWORD{sizeof(WCHAR)}, ERROR_INSUFFICIENT_BUFFER},
        {"detail cbSize wrong", sizeof data, required, required, ERROR_INVALID_USER_BUFFER},
        {"interface cbSize wrong", sizeof data + 4, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), required, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        // 64 spare bytes filled with 0xCC let the success case check that nothing past the
        // reported size was written.
        std::vector<std::uint8_t> block(required + 64, 0xCC);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
        detail->cbSize = c.detailCbSize;
        // Each case changes only a copy, so data stays valid for the cases after it and for the
        // enumeration check at the end.
        SP_DEVICE_INTERFACE_DATA copy = data;
        copy.cbSize = c.interfaceCbSize;
        SetLastError(0);
        const BOOL ok = SetupDiGetDeviceInterfaceDetailW(set.get(), &copy, detail, c.blockSize, nullptr, nullptr);
        if (c.error == 0) {
            ASSERT_TRUE(ok) << c.what << ": " << GetLastError();
            // Filled with '?' so that the copied bytes must overwrite every unit, terminator
            // included, for the comparison to pass.
            std::wstring path(expected.size() + 1, L'?');
            std::memcpy(path.data(), block.data() + head, path.size() * sizeof(WCHAR));
            EXPECT_EQ(path, expected + L'\0') << c.what << ": the path ends with its terminator";
            EXPECT_EQ(block[required], 0xCC) << c.what << ": nothing written past it";
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }

    // Enumeration checks cbSize too: one byte short is refused.
    SP_DEVICE_INTERFACE_DATA wrongSize{};
    wrongSize.cbSize = sizeof wrongSize - 1;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kWinUsbClass, 0, &wrongSize));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
}

TEST_F(SetupApiTest, NonAsciiEntryNamesComeBackAsUtf16AndOpen)
{
    // "é" and a character beyond the 16-bit range (a surrogate pair in UTF-16).
    simbus::Device device(pipeDevice(bus, "box-\xC3\xA9-\xF0\x9F\x98\x80"));
    device.join();
    const auto paths = DeviceSet(kPipeClass).paths();
    ASSERT_EQ(paths.size(), 1u);
    const std::wstring& path = paths[0];
    ASSERT_GE(path.size(), 4u);
    // The last four UTF-16 units must be 0xE9, '-', and the surrogate pair. This shows the UTF-8
    // entry name is converted rather than widened byte by byte.
    EXPECT_EQ(path.substr(path.size() - 4), (std::wstring{0xE9, L'-', wchar_t(0xD83D), wchar_t(0xDE00)}));

    // Opening a pipe beneath the returned path shows that the UTF-16 path leads back to the same
    // entry.
    Handle read(CreateFileW((path + L"\\PIPE00").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_TRUE(read.valid()) << GetLastError();
}

TEST_F(SetupApiTest, OnlyPresentDeviceInterfacesCanBeAskedFor)
{
    // Each value lacks one of the two required flags or adds another flag; all must be refused.
    const DWORD flags[] = {0, DIGCF_PRESENT, DIGCF_DEVICEINTERFACE, DIGCF_ALLCLASSES | kFlags,
                           DIGCF_PROFILE | kFlags, DIGCF_DEFAULT | kFlags};
    for (DWORD f : flags) {
        SetLastError(0);
        EXPECT_EQ(SetupDiGetClassDevsW(&kWinUsbClass, nullptr, nullptr, f), INVALID_HANDLE_VALUE) << f;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << f;
    }
    SetLastError(0);
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SetupApiTest, ADestroyedSetAndOtherHandlesAreNoSets)
{
    HDEVINFO set = SetupDiGetClassDevsW(&kWinUsbClass, nullptr, nullptr, kFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Covers a handle already destroyed, a live handle of another kind, and INVALID_HANDLE_VALUE.
    // Enumeration and destruction must each refuse all three with ERROR_INVALID_HANDLE.
    for (HDEVINFO notASet : {set, static_cast<HDEVINFO>(event.get()), INVALID_HANDLE_VALUE}) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        SetLastError(0);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(notASet, nullptr, &kWinUsbClass, 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(notASet));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // SetEvent succeeding shows the event handle survived being passed to
    // SetupDiDestroyDeviceInfoList.
    EXPECT_TRUE(SetEvent(event.get())) << "destroying a non-set left the event alone";
}

} // namespace
