/*
 * Creates, recognises and clears per-device hidden folders named "." + entry name + "-" + six
 * random letters inside a class folder. Makers hold the class folder's shared flock while they
 * create and lock a new folder, and the remover takes it exclusively, so a folder caught between
 * its mkdir and its own lock is never judged dead. Each hidden folder is then held by an exclusive
 * flock on its descriptor.
 */
#include "hidden_folder.h"

#include "folder_ops.h"
#include "winport/bus_protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace simbus {

namespace bus = winport::bus;

namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomLength = 6;

void step(const StepHook& hook, MembershipStep moment)
{
    if (hook)
        hook(moment);
}

} // namespace

namespace {

HiddenFolder makeAndLock(int classFolder, const std::string& entryName, const StepHook& hook)
{
    // One generator per thread, seeded once, so makers on different threads share no
    // unsynchronized state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Made and locked as one step for whoever clears leftovers (see the header).
    const FolderLock making(classFolder, LOCK_SH);
    if (!making.held())
        throwErrno(errno, "lock the class folder of ." + entryName + "-XXXXXX");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + entryName + "-";
        for (std::size_t i = 0; i < kRandomLength; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        if (::mkdirat(classFolder, name.c_str(), 0700) != 0) {
            // A name that is already taken just draws another, and EEXIST is thrown after 100
            // collisions.
            if (errno == EEXIST)
                continue;
            throwErrno(errno, "mkdir " + name);
        }
        step(hook, MembershipStep::FolderMade);
        UniqueFd fd = openFolderAt(classFolder, name);
        // The folder was made but not locked, so it is removed to leave no unlocked hidden folder
        // behind. errno is saved first because unlinkat may overwrite it.
        if (!fd || !lockExclusive(fd.get(), false)) {
            const int error = errno;
            ::unlinkat(classFolder, name.c_str(), AT_REMOVEDIR);
            throwErrno(error, "lock " + name);
        }
        return {std::move(name), std::move(fd)};
    }
    throwErrno(EEXIST, "mkdir ." + entryName + "-XXXXXX");
}

} // namespace

HiddenFolder makeHiddenFolder(int classFolder, const std::string& entryName, const StepHook& hook)
{
    HiddenFolder made = makeAndLock(classFolder, entryName, hook);
    step(hook, MembershipStep::FolderLocked);
    return made;
}

bool isHiddenFolderName(const std::string& name)
{
    // The shortest accepted name is ".", one entry byte, "-" and six letters, which makes nine
    // bytes.
    if (name.size() < 2 + 1 + kRandomLength || name[0] != '.' || name[name.size() - kRandomLength - 1] != '-')
        return false;
    for (std::size_t i = name.size() - kRandomLength; i < name.size(); ++i)
        if (std::strchr(kLetters, name[i]) == nullptr || name[i] == '\0')
            return false;
    return true;
}

void clearEntryFolder(int folder, const std::vector<std::string>* sockets) noexcept
{
    if (sockets != nullptr) {
        // With a socket list, only those names are unlinked. Without one, every socket found in
        // the folder is removed.
        for (const std::string& name : *sockets)
            ::unlinkat(folder, name.c_str(), 0);
    } else {
        const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            if (fd >= 0)
                ::close(fd);
        } else {
            while (const dirent* entry = ::readdir(dir)) {
                struct stat st {};
                if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
                    ::unlinkat(folder, entry->d_name, 0);
            }
            ::closedir(dir);
        }
    }
    // The presence files are removed only when they are regular files, never a link or folder of
    // that name.
    for (const char* name : {bus::kPresenceFileName, bus::kPresenceMakingName}) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(folder, name, 0);
    }
}

void removeDeadHiddenFolders(int classFolder) noexcept
{
    std::vector<HiddenFolder> dead;
    {
        const FolderLock deciding(classFolder, LOCK_EX);
        if (!deciding.held())
            return; // a folder being made could not be told from a dead one
        for (std::string& name : hiddenNamesIn(classFolder)) {
            if (!isHiddenFolderName(name))
                continue;
            UniqueFd fd = openFolderAt(classFolder, name);
            // Locked, it is ours to remove: no device makes, moves or empties
            // a hidden folder without holding its lock.
            if (fd && lockExclusive(fd.get(), false) && sameFile(fd.get(), classFolder, name) &&
                !bus::entryIsPresent(fd.get()))
                dead.push_back({std::move(name), std::move(fd)});
        }
    }
    // Removal runs after the class lock is dropped. Each folder's own flock is still held through
    // the descriptors kept in `dead`.
    for (const HiddenFolder& folder : dead) {
        clearEntryFolder(folder.fd.get(), nullptr);
        ::unlinkat(classFolder, folder.name.c_str(), AT_REMOVEDIR);
    }
}

} // namespace simbus
