// Run-time loading of libraries by their Windows names: "name.dll" is the
// shared object "name.so" (lowercase), searched for the way Windows would
// look beside the program, or in the system folder alone.
//
// The system folder is WINPORT_DLL_PATH when set, else winport's own folder,
// where the build puts the winusb stand-in and the install puts it beside
// winport: never the current folder nor the program's.
#include "winport/wide_path.h"
#include "winport/windows.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace winport {
namespace {

// Modules handed out and not yet freed, with their load counts, so a stale
// or made-up HMODULE fails instead of reaching dlsym/dlclose.
struct Modules {
    std::mutex mutex;
    std::map<void*, unsigned> loaded;
};

Modules& modules()
{
    static Modules* instance = new Modules; // outlives static destructors that may free libraries
    return *instance;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Folder of the loaded object that holds `address`; empty when unknown.
std::string folderOfObjectAt(const void* address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return {};
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr)
        return {};
    return folderOf(resolved);
}

const int anchorInThisLibrary = 0;

std::vector<std::string> splitFolders(const std::string& list)
{
    std::vector<std::string> folders;
    std::size_t start = 0;
    for (;;) {
        const auto colon = list.find(':', start);
        std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty())
            folders.push_back(std::move(folder));
        if (colon == std::string::npos)
            return folders;
        start = colon + 1;
    }
}

bool endsWithDll(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".dll";
}

// True when `symbol` lies in `module` itself rather than in a library it
// depends on: GetProcAddress finds only a module's own exports.
bool definedIn(void* module, void* symbol)
{
    link_map* map = nullptr;
    Dl_info info{};
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        ::dladdr(symbol, &info) == 0)
        return false;
    return info.dli_fbase != nullptr && info.dli_fname != nullptr && map->l_name != nullptr &&
           std::strcmp(info.dli_fname, map->l_name) == 0;
}

std::vector<std::string> systemFolders()
{
    if (const char* list = std::getenv("WINPORT_DLL_PATH"); list != nullptr)
        return splitFolders(list);
    std::vector<std::string> folders;
    if (std::string own = folderOfObjectAt(&anchorInThisLibrary); !own.empty())
        folders.push_back(std::move(own));
    return folders;
}

enum class Search {
    BesideCaller,     // the caller's folder, then winport's; WINPORT_DLL_PATH alone when set
    SystemFolderOnly, // LOAD_LIBRARY_SEARCH_SYSTEM32
};

// Takes a module that dlopen gave into the table of loaded modules.
HMODULE adopt(void* module)
{
    Modules& m = modules();
    try {
        std::lock_guard<std::mutex> lock(m.mutex);
        ++m.loaded[module];
        return module;
    } catch (const std::bad_alloc&) {
        ::dlclose(module);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HMODULE loadLibrary(LPCWSTR fileName, const void* caller, Search search) try {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring wide(fileName);
    for (wchar_t& c : wide)
        if (c == L'\\')
            c = L'/';
    const auto hostName = wideToHostPath(wide.c_str());
    if (!hostName || hostName->empty() || hostName->back() == '/') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const auto slash = hostName->rfind('/');
    std::string stem = slash == std::string::npos ? *hostName : hostName->substr(slash + 1);
    if (endsWithDll(stem))
        stem.resize(stem.size() - 4);
    for (char& c : stem)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string objectName = stem + ".so";

    std::vector<std::string> folders;
    if (slash != std::string::npos) {
        folders.push_back(hostName->substr(0, slash == 0 ? 1 : slash)); // a path names its folder
    } else if (search == Search::SystemFolderOnly || std::getenv("WINPORT_DLL_PATH") != nullptr) {
        folders = systemFolders();
    } else {
        for (std::string folder : {folderOfObjectAt(caller), folderOfObjectAt(&anchorInThisLibrary)})
            if (!folder.empty())
                folders.push_back(std::move(folder));
    }

    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + objectName;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return adopt(module);
        // Present but unloadable (a missing dependency, say): keep looking, as Windows does.
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
} catch (const std::bad_alloc&) {
    // Windows reports a shortage; it never throws into its caller.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

} // namespace
} // namespace winport

extern "C" __attribute__((noinline)) HMODULE LoadLibraryW(LPCWSTR fileName)
{
    return winport::loadLibrary(fileName, __builtin_return_address(0), winport::Search::BesideCaller);
}

extern "C" __attribute__((noinline)) HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags)
{
    using namespace winport;
    if (file != nullptr) { // reserved: Windows wants none
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    switch (flags) {
    case 0:
        return loadLibrary(fileName, __builtin_return_address(0), Search::BesideCaller);
    case LOAD_LIBRARY_SEARCH_SYSTEM32:
        return loadLibrary(fileName, nullptr, Search::SystemFolderOnly);
    default: // the other ways of loading are not modelled
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    using namespace winport;
    Modules& m = modules();
    // Held through dlsym, so a FreeLibrary on another thread cannot unload the module meanwhile.
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.loaded.count(module) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Small values are export ordinals, which shared objects do not have.
    if (reinterpret_cast<std::uintptr_t>(procName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr || !definedIn(module, symbol)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    using namespace winport;
    {
        Modules& m = modules();
        std::lock_guard<std::mutex> lock(m.mutex);
        const auto it = m.loaded.find(module);
        if (it == m.loaded.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second == 0)
            m.loaded.erase(it);
    }
    ::dlclose(module);
    return TRUE;
}
