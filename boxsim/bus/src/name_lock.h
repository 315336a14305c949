// An entry name held in a class folder, by an exclusive flock on the file
// nameLockFileName(name) there, for as long as the device lives or until it
// lets go. The classic lock file: opened (made when missing), locked, then
// checked to be still the file at that name, else tried again; removed only
// by one that holds its lock. A file nobody holds is a dead device's.
#pragma once

#include "hidden_folder.h"
#include "unique_fd.h"

#include <string>

namespace simbus {

class NameLock {
public:
    NameLock() = default;
    ~NameLock() { release({}); }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    // Takes the name in the open class folder; NameInUse (naming entryPath)
    // while another holds it, std::system_error when it cannot be taken.
    void take(int classFolder, const std::string& entryName, const std::string& entryPath, const StepHook& step);
    bool held() const { return static_cast<bool>(file_); }
    // Whether it is held in that class folder: not when the bus folder has
    // been replaced since, nor after release.
    bool heldIn(int classFolder) const;
    // Removes the lock file, then lets go of it. Nothing when not held.
    void release(const StepHook& step) noexcept;

private:
    UniqueFd folder_;
    UniqueFd file_;
    std::string fileName_;
};

// Whether `name` has the shape of nameLockFileName.
bool isNameLockFileName(const std::string& name);

// Removes from the class folder the name lock files that nobody holds.
void removeDeadNameLocks(int classFolder) noexcept;

} // namespace simbus
