// Loading libraries by Windows name: where LoadLibraryW looks, what a missing
// library or entry point gives, and which module handles are accepted.
#include "io_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

HMODULE probeLoadNeighbour(); // from modules_probe, which sits in a folder of its own

namespace {

using namespace iotest;

const std::string kLibDir = WINPORT_TEST_LIB_DIR;
const std::string kIncompleteDir = kLibDir + "/winusb-incomplete";

class EmptyFolder {
public:
    EmptyFolder()
    {
        char pattern[] = "/tmp/wpmod-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~EmptyFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    EmptyFolder(const EmptyFolder&) = delete;
    EmptyFolder& operator=(const EmptyFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A loaded module that is freed at the end of the scope.
class Module {
public:
    explicit Module(const wchar_t* name) : module_(LoadLibraryW(name)), error_(GetLastError()) {}
    ~Module()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE get() const { return module_; }
    DWORD error() const { return error_; }

private:
    HMODULE module_;
    DWORD error_;
};

const char* const kWinUsbEntryPoints[] = {
    "WinUsb_Initialize",  "WinUsb_Free",     "WinUsb_QueryInterfaceSettings", "WinUsb_QueryDeviceInformation",
    "WinUsb_QueryPipe",   "WinUsb_ReadPipe", "WinUsb_WritePipe",
};

TEST(Modules, AWindowsNameIsTheLowercaseSharedObject)
{
    ScopedEnv path("WINPORT_DLL_PATH", kLibDir);
    Module canonical(L"winusb.dll");
    ASSERT_NE(canonical.get(), nullptr) << canonical.error();
    for (const wchar_t* name : {L"WINUSB.DLL", L"WinUsb.Dll", L"winusb"}) {
        Module other(name);
        EXPECT_EQ(other.get(), canonical.get()) << "the same library";
    }
    for (const char* entry : kWinUsbEntryPoints)
        EXPECT_NE(GetProcAddress(canonical.get(), entry), nullptr) << entry;
}

TEST(Modules, TheSearchPathIsAListAndTheOnlyPlaceSearched)
{
    EmptyFolder empty;
    {
        ScopedEnv path("WINPORT_DLL_PATH", empty.path() + "::" + kLibDir);
        Module found(L"winusb.dll");
        EXPECT_NE(found.get(), nullptr) << "found in the list's last folder";
    }
    {
        // winport's own folder has winusb.so, but the list says where to look.
        ScopedEnv path("WINPORT_DLL_PATH", empty.path());
        SetLastError(0);
        Module missing(L"winusb.dll");
        EXPECT_EQ(missing.get(), nullptr);
        EXPECT_EQ(missing.error(), ERROR_MOD_NOT_FOUND);

        Module byPath((std::wstring(kLibDir.begin(), kLibDir.end()) + L"\\winusb.dll").c_str());
        EXPECT_NE(byPath.get(), nullptr) << "a name with a folder is loaded from that folder";
    }
}

TEST(Modules, WithoutASearchPathTheCallersFolderThenWinportsIsSearched)
{
    ScopedEnv path("WINPORT_DLL_PATH", std::nullopt);
    Module winusb(L"winusb.dll");
    EXPECT_NE(winusb.get(), nullptr) << "beside the winport library";

    HMODULE neighbour = probeLoadNeighbour();
    ASSERT_NE(neighbour, nullptr) << "beside the library that asked";
    using Answer = int (*)();
    const auto answer = reinterpret_cast<Answer>(GetProcAddress(neighbour, "probeNeighbourAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(neighbour));

    Module fromHere(L"probe_neighbour.dll");
    EXPECT_EQ(fromHere.get(), nullptr) << "not beside this program, nor beside winport";
    EXPECT_EQ(fromHere.error(), ERROR_MOD_NOT_FOUND);
}

TEST(Modules, AMissingEntryPointIsReportedByName)
{
    ScopedEnv path("WINPORT_DLL_PATH", kIncompleteDir);
    Module incomplete(L"winusb.dll");
    ASSERT_NE(incomplete.get(), nullptr) << incomplete.error();
    for (const char* entry : kWinUsbEntryPoints) {
        SetLastError(0);
        const FARPROC proc = GetProcAddress(incomplete.get(), entry);
        if (std::string(entry) == "WinUsb_QueryPipe") {
            EXPECT_EQ(proc, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        } else {
            EXPECT_NE(proc, nullptr) << entry;
        }
    }
}

TEST(Modules, OnlyTheModulesOwnExportsAreFound)
{
    ScopedEnv path("WINPORT_DLL_PATH", kLibDir);
    Module winusb(L"winusb.dll");
    ASSERT_NE(winusb.get(), nullptr);
    // The first two are reachable through winusb.so's dependencies, yet are not its exports.
    for (const char* name : {"CreateFileW", "malloc", "no_such_entry"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(winusb.get(), name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
    }
}

TEST(Modules, UnknownOrFreedModulesAreInvalidHandles)
{
    ScopedEnv path("WINPORT_DLL_PATH", std::nullopt);
    HMODULE neighbour = probeLoadNeighbour();
    ASSERT_NE(neighbour, nullptr);
    EXPECT_TRUE(FreeLibrary(neighbour));

    int notAModule = 0;
    for (HMODULE bad : {neighbour, static_cast<HMODULE>(nullptr), static_cast<HMODULE>(&notAModule)}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(bad, "probeNeighbourAnswer"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(FreeLibrary(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

} // namespace
