// Loading libraries by Windows name: where LoadLibraryW looks, where
// LoadLibraryExW looks when told to search the system folder only, what a
// missing library or entry point gives, and which module handles are accepted.
#include "io_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>

// From modules_probe, which sits in a folder of its own beside probe_neighbour.
HMODULE probeLoadNeighbour();
// Like probeLoadNeighbour, but through LoadLibraryExW with the given flags.
HMODULE probeLoadNeighbourEx(DWORD flags);

namespace {

using namespace iotest;

// Folder holding the complete winusb library; the winusb-incomplete folder beside it lacks
// WinUsb_QueryPipe.
const std::string kLibDir = WINPORT_TEST_LIB_DIR;
const std::string kIncompleteDir = kLibDir + "/winusb-incomplete";

// A fresh folder made by mkdtemp under /tmp and removed with its contents on scope exit; if
// mkdtemp fails, path stays empty.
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

// The working folder, changed for the scope.
class WorkingFolder {
public:
    // Remembers the current folder so it can be restored, and restores nothing if getcwd failed; a
    // failed chdir is reported with EXPECT and the test goes on.
    explicit WorkingFolder(const std::string& path)
    {
        char current[PATH_MAX];
        if (::getcwd(current, sizeof current) != nullptr)
            previous_ = current;
        EXPECT_EQ(::chdir(path.c_str()), 0) << path;
    }
    ~WorkingFolder()
    {
        if (!previous_.empty()) {
            EXPECT_EQ(::chdir(previous_.c_str()), 0);
        }
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::string previous_;
};

// Resolves symlinks so folder comparisons are not thrown off by links, falling back to the input
// unchanged when realpath fails.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The folder of the shared object that a module handle stands for, found
// through one of its exports.
std::string folderOf(HMODULE module, const char* entry)
{
    Dl_info info{};
    // dladdr maps an export's address back to the shared object that holds it; any failure gives
    // an empty string.
    const FARPROC proc = GetProcAddress(module, entry);
    if (proc == nullptr || ::dladdr(reinterpret_cast<void*>(proc), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return std::filesystem::path(realPath(info.dli_fname)).parent_path().string();
}

// A loaded module that is freed at the end of the scope.
class Module {
public:
    explicit Module(const wchar_t* name) : Module(LoadLibraryW(name)) {}
    // Captures the last error straight after the load, before other calls can overwrite it, so a
    // failed load's error can be checked later.
    explicit Module(HMODULE module) : module_(module), error_(GetLastError()) {}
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

// The exports a complete winusb must offer, each checked by name.
const char* const kWinUsbEntryPoints[] = {
    "WinUsb_Initialize",  "WinUsb_Free",     "WinUsb_QueryInterfaceSettings", "WinUsb_QueryDeviceInformation",
    "WinUsb_QueryPipe",   "WinUsb_ReadPipe", "WinUsb_WritePipe",
};

// Every spelling, in any case and with or without .dll, must give back the same handle as the
// canonical load.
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
        // A colon-separated list; the empty entry between the two colons and the empty folder do
        // not stop the search before kLibDir.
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

        // Widened char by char, which is exact only for an ASCII folder; a name with a folder
        // bypasses the search list.
        Module byPath((std::wstring(kLibDir.begin(), kLibDir.end()) + L"\\winusb.dll").c_str());
        EXPECT_NE(byPath.get(), nullptr) << "a name with a folder is loaded from that folder";
    }
}

TEST(Modules, WithoutASearchPathTheCallersFolderThenWinportsIsSearched)
{
    // nullopt unsets the variable for the scope.
    ScopedEnv path("WINPORT_DLL_PATH", std::nullopt);
    Module winusb(L"winusb.dll");
    EXPECT_NE(winusb.get(), nullptr) << "beside the winport library";

    // The bare-name load is made from another library's code, so the folder beside that caller is
    // searched.
    HMODULE neighbour = probeLoadNeighbour();
    ASSERT_NE(neighbour, nullptr) << "beside the library that asked";
    using Answer = int (*)();
    const auto answer = reinterpret_cast<Answer>(GetProcAddress(neighbour, "probeNeighbourAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Freed by hand, since it is not wrapped in Module.
    EXPECT_TRUE(FreeLibrary(neighbour));

    Module fromHere(L"probe_neighbour.dll");
    EXPECT_EQ(fromHere.get(), nullptr) << "not beside this program, nor beside winport";
    EXPECT_EQ(fromHere.error(), ERROR_MOD_NOT_FOUND);
}

// The system folder is WINPORT_DLL_PATH when set, else winport's own folder
// (where the stand-in is built, and installed beside winport). A winusb
// planted in the working folder, here the stand-in that lacks WinUsb_QueryPipe,
// is never taken for it.
TEST(Modules, TheSystemFolderSearchPassesOverAWinUsbPlantedInTheWorkingFolder)
{
    EmptyFolder planted;
    // The incomplete winusb is copied into a temporary folder that then becomes the working
    // folder, so a search of the working folder would find it.
    std::filesystem::copy_file(kIncompleteDir + "/winusb.so", planted.path() + "/winusb.so");
    WorkingFolder workingFolder(planted.path());
    {
        ScopedEnv path("WINPORT_DLL_PATH", std::nullopt);
        Module system(LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        ASSERT_NE(system.get(), nullptr) << system.error();
        // Comparing resolved folders shows which file was loaded, not merely that some winusb was.
        EXPECT_EQ(folderOf(system.get(), "WinUsb_Initialize"), realPath(kLibDir)) << "winport's folder";
        for (const char* entry : kWinUsbEntryPoints)
            EXPECT_NE(GetProcAddress(system.get(), entry), nullptr) << entry;
    }
    {
        EmptyFolder empty;
        ScopedEnv path("WINPORT_DLL_PATH", empty.path());
        SetLastError(0);
        // With the list naming only an empty folder, the system-folder search has nowhere else to
        // look.
        Module none(LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        EXPECT_EQ(none.get(), nullptr) << "neither the working folder nor winport's folder is searched";
        EXPECT_EQ(none.error(), ERROR_MOD_NOT_FOUND);

        const std::wstring named = std::filesystem::path(kIncompleteDir).wstring() + L"\\winusb.dll";
        Module byPath(LoadLibraryExW(named.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        EXPECT_NE(byPath.get(), nullptr) << "a name with a folder is loaded from that folder";
    }
    {
        // When set, the variable is the system folder, so the incomplete library is the one
        // loaded.
        ScopedEnv path("WINPORT_DLL_PATH", kIncompleteDir);
        Module chosen(LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        ASSERT_NE(chosen.get(), nullptr) << chosen.error();
        EXPECT_EQ(folderOf(chosen.get(), "WinUsb_Initialize"), realPath(kIncompleteDir));
    }
}

TEST(Modules, TheSystemFolderSearchPassesOverTheCallersFolder)
{
    ScopedEnv path("WINPORT_DLL_PATH", std::nullopt);
    SetLastError(0);
    // The flag rules out the caller's folder where probe_neighbour sits, and winport's folder has
    // no such library.
    EXPECT_EQ(probeLoadNeighbourEx(LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE beside = probeLoadNeighbourEx(0);
    ASSERT_NE(beside, nullptr) << "without flags it looks where LoadLibraryW does";
    EXPECT_TRUE(FreeLibrary(beside));
}

TEST(Modules, LoadLibraryExWRefusesWhatItDoesNotModel)
{
    ScopedEnv path("WINPORT_DLL_PATH", kLibDir);
    struct Case {
        const char* what;
        const wchar_t* name;
        HANDLE file;
        DWORD flags;
        DWORD error;
    };
    // The address of a local int serves as any non-null file handle.
    int notAFile = 0;
    const DWORD kApplicationFolder = 0x200; // LOAD_LIBRARY_SEARCH_APPLICATION_DIR
    for (const Case& c : {Case{"no name", nullptr, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_INVALID_PARAMETER},
                          Case{"a file handle", L"winusb.dll", &notAFile, LOAD_LIBRARY_SEARCH_SYSTEM32,
                               ERROR_INVALID_PARAMETER},
                          Case{"another search", L"winusb.dll", nullptr, kApplicationFolder, ERROR_NOT_SUPPORTED},
                          Case{"a search besides the system folder", L"winusb.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_SYSTEM32 | kApplicationFolder, ERROR_NOT_SUPPORTED}}) {
        SetLastError(0);
        // Module records GetLastError straight after the call.
        Module refused(LoadLibraryExW(c.name, c.file, c.flags));
        EXPECT_EQ(refused.get(), nullptr) << c.what;
        EXPECT_EQ(refused.error(), c.error) << c.what;
    }
}

TEST(Modules, AMissingEntryPointIsReportedByName)
{
    ScopedEnv path("WINPORT_DLL_PATH", kIncompleteDir);
    Module incomplete(L"winusb.dll");
    ASSERT_NE(incomplete.get(), nullptr) << incomplete.error();
    for (const char* entry : kWinUsbEntryPoints) {
        SetLastError(0);
        const FARPROC proc = GetProcAddress(incomplete.get(), entry);
        // Only WinUsb_QueryPipe is missing from the incomplete library; the other exports still
        // resolve.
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
    // A freed handle, null, and the address of a local int must all be refused with
    // ERROR_INVALID_HANDLE by both GetProcAddress and FreeLibrary.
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
