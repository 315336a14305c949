// A library loaded for one owner and unloaded with it, so that no way out of
// a half-built owner leaves the library loaded.
#pragma once

#include "platform.h"

class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule() { reset(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HMODULE get() const noexcept { return module_; }

    // Unloads what is held and takes `module` (none: holds nothing).
    void reset(HMODULE module = nullptr) noexcept
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = module;
    }

private:
    HMODULE module_ = nullptr;
};
