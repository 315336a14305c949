// Folders and environment settings that a test makes and that vanish with it.
#pragma once

#include <optional>
#include <string>

// A fresh folder under /tmp, removed with everything in it. The path stays
// short: sockets made below it must fit a UNIX socket address.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kova");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to the file `name` inside the folder and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Sets (or, with none, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A private bus folder, made the host side's bus (WINPORT_BUS_DIR) while it
// lives. Declare it before the devices that use it.
class TempBus : public TempDir {
public:
    TempBus();

private:
    ScopedEnv busDir_;
};

std::string readWholeFile(const std::string& path);
