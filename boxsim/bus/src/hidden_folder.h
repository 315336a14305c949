// The hidden folders of a class folder: where an entry is made before it
// appears, where it goes when it leaves, and a dead entry's grave. Each is
// locked (flock) by the device that made it from the moment it is made until
// it is gone, through every rename, so that a folder whose lock is free is a
// dead device's leftover.
//
// Makers make and lock a folder while holding a shared flock on the class
// folder; whoever clears leftovers decides while holding an exclusive one, so
// it never finds a folder made but not locked yet.
#pragma once

#include "simbus/device.h"
#include "unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace simbus {

using StepHook = std::function<void(MembershipStep)>;

struct HiddenFolder {
    std::string name; // in the class folder
    UniqueFd fd;      // the folder itself, locked while it is open
};

// Makes a fresh empty "." + entryName + "-" + 6 random letters or digits and
// locks it; throws std::system_error.
HiddenFolder makeHiddenFolder(int classFolder, const std::string& entryName, const StepHook& step);

// Whether `name` has the shape that makeHiddenFolder gives.
bool isHiddenFolderName(const std::string& name);

// Removes what a device makes in an entry folder: the sockets named (every
// socket when `sockets` is null), its presence file and the presence file it
// makes first. Anything else stays, and keeps the folder.
void clearEntryFolder(int folder, const std::vector<std::string>* sockets) noexcept;

// Removes, from the class folder, the hidden folders whose lock nobody holds
// (and whose presence nobody holds either), emptied as clearEntryFolder does.
void removeDeadHiddenFolders(int classFolder) noexcept;

} // namespace simbus
