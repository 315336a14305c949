#include "membership.h"

#include "folder_ops.h"
#include "winport/bus_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace simbus {

namespace bus = winport::bus;

namespace {

// The class folder `name` inside the (already checked) bus folder `bus`,
// opened for listing and locking.
UniqueFd openClassFolder(int bus, const std::string& name, const std::string& path)
{
    if (::mkdirat(bus, name.c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno(errno, "mkdir " + path);
    UniqueFd fd = openFolderAt(bus, name);
    if (!fd)
        throwErrno(errno == ELOOP ? ENOTDIR : errno, "open " + path);
    return fd;
}

// False when something already holds the name `to`.
bool renameNoReplace(int folder, const std::string& from, const std::string& to)
{
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    // File systems without RENAME_NOREPLACE: a present entry holds sockets, so a
    // plain rename still cannot replace it.
    if (error == EINVAL || error == ENOSYS) {
        if (::renameat(folder, from.c_str(), folder, to.c_str()) == 0)
            return true;
        error = errno;
    }
    if (error == ENOTEMPTY || error == EEXIST)
        return false;
    throwErrno(error, "rename " + from + " to " + to);
}

} // namespace

Membership::Membership(std::string busFolder, std::string className, std::string entryName,
                       std::vector<std::string> sockets, StepHook step)
    : busFolder_(std::move(busFolder)),
      className_(std::move(className)),
      classPath_(busFolder_ + "/" + className_),
      entryName_(std::move(entryName)),
      entryPath_(classPath_ + "/" + entryName_),
      sockets_(std::move(sockets)),
      step_(std::move(step))
{
}

Membership::~Membership() = default;

void Membership::step(MembershipStep moment) const
{
    if (step_)
        step_(moment);
}

int Membership::prepare()
{
    std::string problem;
    const UniqueFd busFd(bus::openBusFolder(busFolder_, problem));
    if (!busFd)
        throw BusFolderRefused(problem);
    classFd_ = openClassFolder(busFd.get(), className_, classPath_);
    try {
        // Held from the first join on; taken again only in a bus folder that
        // has been put in place of the one it was held in.
        if (!name_.heldIn(classFd_.get())) {
            nameFromThisJoin_ = !name_.held();
            name_.take(classFd_.get(), entryName_, entryPath_, step_);
        }
        removeDeadHiddenFolders(classFd_.get());
        removeDeadNameLocks(classFd_.get());
        entry_ = makeHiddenFolder(classFd_.get(), entryName_, step_);
        // Held before the entry can be seen, so no host finds it unclaimed.
        presence_.reset(bus::holdPresence(entry_.fd.get()));
        if (!presence_)
            throwErrno(errno, "presence lock in " + classPath_ + "/" + entry_.name);
        step(MembershipStep::PresenceHeld);
    } catch (...) {
        abandon();
        throw;
    }
    return entry_.fd.get();
}

void Membership::place()
{
    // Each round either places the entry, refuses, or clears away one dead
    // entry that held the name; a name fought over without end is refused.
    const int folder = classFd_.get();
    for (int round = 0; round < 100; ++round) {
        if (renameNoReplace(folder, entry_.name, entryName_)) {
            entry_.name = entryName_;
            nameFromThisJoin_ = false;
            step(MembershipStep::EntryPlaced);
            return;
        }
        const UniqueFd dead(bus::takePresence(folder, entryName_));
        if (!dead) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                throw NameInUse(entryName_, entryPath_);
            struct stat st {};
            if (::fstatat(folder, entryName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                continue; // gone meanwhile: try again
            if (error == ENOENT || error == ENOTDIR || error == ELOOP)
                throwErrno(EEXIST, "the name '" + entryName_ + "' is taken on the bus by " + entryPath_ +
                                       ", which no device made (remove it)");
            throwErrno(error, "presence lock of " + entryPath_);
        }
        // Only the holder of a dead entry's lock moves it; make sure the entry
        // is still the one whose lock this is.
        if (sameFile(dead.get(), folder, entryName_ + "/" + bus::kPresenceFileName))
            buryDeadEntry(dead.get());
    }
    throwErrno(EEXIST, "the name '" + entryName_ + "' is taken on the bus again and again");
}

void Membership::buryDeadEntry(int deadPresence)
{
    const int folder = classFd_.get();
    const UniqueFd dead = openFolderAt(folder, entryName_);
    if (!dead)
        return; // gone meanwhile: try again
    // Locked before it is moved, so that it is never taken for a leftover
    // while this device empties it, and is one if this device dies meanwhile.
    if (!lockExclusive(dead.get(), false)) {
        if (errno == EWOULDBLOCK)
            throw NameInUse(entryName_, entryPath_);
        throwErrno(errno, "lock " + entryPath_);
    }
    if (!sameFile(dead.get(), folder, entryName_) || !sameFile(deadPresence, dead.get(), bus::kPresenceFileName))
        return;
    step(MembershipStep::DeadEntryLocked);
    const HiddenFolder grave = makeHiddenFolder(folder, entryName_, step_);
    if (::renameat(folder, entryName_.c_str(), folder, grave.name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, grave.name.c_str(), AT_REMOVEDIR);
        throwErrno(error, "rename " + entryPath_ + " to " + classPath_ + "/" + grave.name);
    }
    step(MembershipStep::DeadEntryMoved);
    clearEntryFolder(dead.get(), nullptr);
    step(MembershipStep::DeadEntryCleared);
    ::unlinkat(folder, grave.name.c_str(), AT_REMOVEDIR);
}

void Membership::abandon() noexcept
{
    if (entry_.fd)
        removeEntryAt(entry_.name);
    close();
    if (nameFromThisJoin_)
        releaseName();
    nameFromThisJoin_ = false;
}

void Membership::withdraw() noexcept
{
    // Vanish in one step: move the entry onto a fresh empty hidden folder
    // (rename may replace an empty folder), then clear it out of sight.
    const int folder = classFd_.get();
    if (!sameFile(entry_.fd.get(), folder, entryName_)) {
        // Someone moved it: empty it wherever it is, and leave the name alone.
        clearEntryFolder(entry_.fd.get(), &sockets_);
        return;
    }
    try {
        const HiddenFolder hiding = makeHiddenFolder(folder, entryName_, step_);
        if (::renameat(folder, entryName_.c_str(), folder, hiding.name.c_str()) == 0) {
            entry_.name = hiding.name;
            step(MembershipStep::EntryHidden);
        } else {
            ::unlinkat(folder, hiding.name.c_str(), AT_REMOVEDIR);
        }
    } catch (const std::system_error&) {
    }
    removeEntryAt(entry_.name);
}

// Removes only what the device made, so a stray file keeps the folder (and
// shows up) rather than being deleted behind someone's back.
void Membership::removeEntryAt(const std::string& name) noexcept
{
    const int entry = entry_.fd.get();
    for (const std::string& socket : sockets_)
        ::unlinkat(entry, socket.c_str(), 0);
    step(MembershipStep::SocketsRemoved);
    ::unlinkat(entry, bus::kPresenceFileName, 0);
    step(MembershipStep::PresenceRemoved);
    ::unlinkat(classFd_.get(), name.c_str(), AT_REMOVEDIR);
    step(MembershipStep::EntryRemoved);
}

void Membership::close() noexcept
{
    presence_.reset();
    entry_ = HiddenFolder{};
    classFd_.reset();
}

void Membership::releaseName() noexcept
{
    name_.release(step_);
}

} // namespace simbus
