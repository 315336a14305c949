// One device interface's place on the bus: its class folder, its name, its
// entry folder and the entry's presence. Joining makes the entry under a
// hidden name with its presence held and, once the device has bound its
// sockets in it and serves them, makes it appear under its name; leaving
// moves it out of sight and removes it. Not thread-safe: the device makes one
// call at a time.
#pragma once

#include "hidden_folder.h"
#include "name_lock.h"
#include "unique_fd.h"

#include <string>
#include <vector>

namespace simbus {

class Membership {
public:
    // `sockets`: the names of the sockets that the device binds in the entry.
    Membership(std::string busFolder, std::string className, std::string entryName,
               std::vector<std::string> sockets, StepHook step);
    ~Membership();
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    const std::string& entryPath() const { return entryPath_; }

    // Opens the bus folder (BusFolderRefused) and the class folder, holds the
    // name (NameInUse), clears away what dead devices of the class left
    // behind, and makes the entry folder under a hidden name with its
    // presence held. Returns the entry folder, for binding the sockets in it.
    int prepare();
    // Makes the prepared entry appear under its name, in place of a dead
    // device's entry of that name (NameInUse when a live one holds it).
    void place();
    // Removes a prepared entry that was not placed; a name taken by this
    // very preparation is let go of again.
    void abandon() noexcept;
    // Makes the placed entry vanish in one step and removes it.
    void withdraw() noexcept;
    // Lets go of the entry folder and its presence, once it is removed.
    void close() noexcept;
    // Lets go of the name.
    void releaseName() noexcept;

private:
    void step(MembershipStep moment) const;
    void buryDeadEntry(int deadPresence);
    void removeEntryAt(const std::string& name) noexcept;

    const std::string busFolder_;
    const std::string className_;
    const std::string classPath_;
    const std::string entryName_;
    const std::string entryPath_;
    const std::vector<std::string> sockets_;
    const StepHook step_;

    UniqueFd classFd_;
    NameLock name_;
    bool nameFromThisJoin_ = false;
    HiddenFolder entry_; // the entry folder; its name is the hidden one until placed
    UniqueFd presence_;
};

} // namespace simbus
