// winusb.dll as the library loads it: from the system folder only. By its
// bare name, a winusb.dll planted beside the program (an updater run from a
// downloads folder, say) would be found first and run inside it. WinUSB's
// functions are only looked up here, never called.
#include "runner.h"
#include "support.h"

#include "lanebus/lanebus_test.h"

#include <cwchar>
#include <string>
#include <vector>

namespace wintest {
namespace {

const char* const kWinUsbEntryPoints[] = {
    "WinUsb_Initialize",  "WinUsb_Free",     "WinUsb_QueryInterfaceSettings", "WinUsb_QueryDeviceInformation",
    "WinUsb_QueryPipe",   "WinUsb_ReadPipe", "WinUsb_WritePipe",
};
constexpr std::int32_t kWinUsbKind = 2;

std::wstring moduleFile(HMODULE module)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

std::wstring folderOf(const std::wstring& file)
{
    const auto slash = file.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
}

bool sameFolder(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

std::wstring systemFolder()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

// A DLL named winusb.dll beside the program for the scope (a copy of
// lanebus.dll: any DLL will do).
class PlantedWinUsb {
public:
    PlantedWinUsb() : path_(folderOf(moduleFile(nullptr)) + L"\\winusb.dll")
    {
        planted_ = CopyFileW(moduleFile(GetModuleHandleW(L"lanebus.dll")).c_str(), path_.c_str(), FALSE) != 0;
    }
    ~PlantedWinUsb()
    {
        if (planted_)
            DeleteFileW(path_.c_str());
    }
    PlantedWinUsb(const PlantedWinUsb&) = delete;
    PlantedWinUsb& operator=(const PlantedWinUsb&) = delete;
    bool planted() const { return planted_; }

private:
    std::wstring path_;
    bool planted_ = false;
};

WTEST(TheSystemFolderFlagPassesOverAWinUsbBesideTheProgram)
{
    const std::wstring system = systemFolder();
    REQUIRE(!system.empty());
    const PlantedWinUsb planted;
    REQUIRE(planted.planted());

    // The hazard: the bare name resolves to the copy beside the program.
    // (Wine may run its own code under that name; the name resolved is the point.)
    const HMODULE bare = LoadLibraryW(L"winusb.dll");
    REQUIRE(bare != nullptr);
    CHECKM(sameFolder(folderOf(moduleFile(bare)), folderOf(moduleFile(nullptr))),
           "LoadLibraryW resolved " + narrow(moduleFile(bare)));
    FreeLibrary(bare);

    const HMODULE fromSystem = LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    REQUIRE(fromSystem != nullptr);
    CHECKM(sameFolder(folderOf(moduleFile(fromSystem)), system),
           narrow(moduleFile(fromSystem)) + " is not in " + narrow(system));
    for (const char* entry : kWinUsbEntryPoints)
        CHECKM(GetProcAddress(fromSystem, entry) != nullptr, entry);
    FreeLibrary(fromSystem);
}

// --- what lanebus.dll asks the loader for ----------------------------------------

struct LoadRequest {
    std::string function;
    std::wstring name;
    DWORD flags;
};
std::vector<LoadRequest> loadRequests;

// Stand-ins that record the request and load nothing, so that no WinUSB
// function of any library is ever called.
HMODULE WINAPI recordLoadLibraryExW(LPCWSTR name, HANDLE, DWORD flags)
{
    loadRequests.push_back({"LoadLibraryExW", name != nullptr ? name : L"", flags});
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI recordLoadLibraryW(LPCWSTR name)
{
    loadRequests.push_back({"LoadLibraryW", name != nullptr ? name : L"", 0});
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Points a module's imports of one function at a stand-in for the scope, by
// rewriting its import address table.
class ImportRedirect {
public:
    ImportRedirect(HMODULE module, const char* function, const void* standIn)
    {
        auto* base = reinterpret_cast<BYTE*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.VirtualAddress == 0)
            return;
        for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0;
             ++dll) {
            if (dll->OriginalFirstThunk == 0)
                continue; // names not kept: nothing to match by
            const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
            auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::string(reinterpret_cast<const char*>(byName->Name)) == function)
                    redirect(&addresses->u1.Function, reinterpret_cast<ULONG_PTR>(standIn));
            }
        }
    }
    ~ImportRedirect()
    {
        for (const Slot& slot : slots_)
            write(slot.entry, slot.original);
    }
    ImportRedirect(const ImportRedirect&) = delete;
    ImportRedirect& operator=(const ImportRedirect&) = delete;
    bool redirected() const { return !slots_.empty(); }

private:
    struct Slot {
        ULONG_PTR* entry;
        ULONG_PTR original;
    };
    static bool write(ULONG_PTR* entry, ULONG_PTR value)
    {
        DWORD protection = 0;
        if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection))
            return false;
        *entry = value;
        VirtualProtect(entry, sizeof *entry, protection, &protection);
        return true;
    }
    void redirect(ULONG_PTR* entry, ULONG_PTR standIn)
    {
        const ULONG_PTR original = *entry;
        if (write(entry, standIn))
            slots_.push_back({entry, original});
    }
    std::vector<Slot> slots_;
};

WTEST(AWinUsbChannelAsksForWinUsbFromTheSystemFolderOnly)
{
    const HMODULE lanebus = GetModuleHandleW(L"lanebus.dll");
    REQUIRE(lanebus != nullptr);
    loadRequests.clear();
    const ImportRedirect ex(lanebus, "LoadLibraryExW", reinterpret_cast<const void*>(&recordLoadLibraryExW));
    const ImportRedirect bare(lanebus, "LoadLibraryW", reinterpret_cast<const void*>(&recordLoadLibraryW));
    REQUIRE(ex.redirected() || bare.redirected()); // lanebus.dll imports a way to load libraries

    const std::int32_t id = lanebusTestAddChannel(L"\\\\.\\pipe\\kova-nowhere", kWinUsbKind);
    REQUIRE(id >= 0);
    // Without WinUSB the channel could not move data: the open fails, keeping nothing.
    CHECK_EQ(openQuietly(static_cast<std::uint32_t>(id)), LANEBUS_EPIPES);
    CHECK_EQ(lanebusWrite(0, "x", 1), LANEBUS_EHANDLE);

    REQUIRE_EQ(loadRequests.size(), static_cast<std::size_t>(1));
    CHECK_EQ(loadRequests[0].function, std::string("LoadLibraryExW"));
    CHECK_EQ(narrow(loadRequests[0].name), std::string("winusb.dll"));
    CHECK_EQ(loadRequests[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
}

} // namespace
} // namespace wintest
