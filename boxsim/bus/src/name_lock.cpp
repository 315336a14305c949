/*
 * Holds an entry name by an exclusive flock on a hidden lock file in the class folder, and sweeps
 * away lock files whose holders are gone. take opens or makes the file, locks it without waiting,
 * and keeps its descriptors only if the name still leads to that file. release unlinks the file
 * only while it is still at the name. Takers hold a shared flock on the class folder and
 * removeDeadNameLocks holds an exclusive one, so a sweep never meets a file that is opened but not
 * locked yet.
 */
#include "name_lock.h"

#include "folder_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace simbus {

namespace {

constexpr const char kSuffix[] = ".lock";
// sizeof counts the terminating zero, so this is the 5 characters of ".lock".
constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;

// The lock file `name`, opened without following a link; empty (errno set)
// when it is missing or no regular file.
UniqueFd openLockFile(int classFolder, const std::string& name, bool create)
{
    UniqueFd fd(::openat(classFolder, name.c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    struct stat st {};
    // O_NOFOLLOW already fails on a link; anything else that opens but is no regular file is
    // closed and reported as EEXIST.
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EEXIST;
    }
    return fd;
}

} // namespace

std::string nameLockFileName(const std::string& entryName)
{
    // For example, entry "cam0" gives ".cam0.lock".
    return "." + entryName + kSuffix;
}

bool isNameLockFileName(const std::string& name)
{
    // More than the dot plus the suffix is required: ".lock" (6 characters) is refused, while
    // ".a.lock" (7) passes.
    return name.size() > 1 + kSuffixLength && name[0] == '.' &&
           name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0;
}

void NameLock::take(int classFolder, const std::string& entryName, const std::string& entryPath,
                    const StepHook& step)
{
    // A name held in a folder that has since been replaced is let go of before taking it here.
    release(step);
    const std::string name = nameLockFileName(entryName);
    // The duplicate lets release unlink in this folder later, after the caller's descriptor is
    // gone.
    UniqueFd folder(::fcntl(classFolder, F_DUPFD_CLOEXEC, 0));
    if (!folder)
        throwErrno(errno, "dup " + entryPath);
    // Shared with other takers, exclusive of removeDeadNameLocks, whose lock
    // on a dead holder's file would pass for a live holder's.
    const FolderLock taking(classFolder, LOCK_SH);
    if (!taking.held())
        throwErrno(errno, "lock the class folder of " + entryPath);
    for (int round = 0; round < 100; ++round) {
        UniqueFd file = openLockFile(classFolder, name, true);
        if (!file)
            throwErrno(errno, "the name lock " + name + " beside " + entryPath + " cannot be opened");
        if (step)
            step(MembershipStep::NameFileOpened);
        // A live holder makes this fail at once with EWOULDBLOCK, reported as NameInUse.
        if (!lockExclusive(file.get(), false)) {
            if (errno == EWOULDBLOCK)
                throw NameInUse(entryName, entryPath);
            throwErrno(errno, "lock " + name + " beside " + entryPath);
        }
        // Its holder may have removed it between our open and our lock.
        if (!sameFile(file.get(), classFolder, name))
            continue;
        // A retried file goes out of scope instead, and its lock goes with it.
        folder_ = std::move(folder);
        file_ = std::move(file);
        fileName_ = name;
        if (step)
            step(MembershipStep::NameHeld);
        return;
    }
    throwErrno(EEXIST, "the name '" + entryName + "' is taken and let go of again and again");
}

bool NameLock::heldIn(int classFolder) const
{
    return held() && sameFile(file_.get(), classFolder, fileName_);
}

void NameLock::release(const StepHook& step) noexcept
{
    if (!file_)
        return;
    // Never someone else's file that took its place.
    if (sameFile(file_.get(), folder_.get(), fileName_))
        ::unlinkat(folder_.get(), fileName_.c_str(), 0);
    if (step)
        step(MembershipStep::NameReleased);
    // The unlink comes before the lock drops, so a taker that locks the old file next fails its
    // sameFile check and never has its own file removed.
    file_.reset();
    folder_.reset();
    fileName_.clear();
}

void removeDeadNameLocks(int classFolder) noexcept
{
    // With takers shut out, a file that can be locked here has no live holder.
    const FolderLock removing(classFolder, LOCK_EX);
    if (!removing.held())
        return;
    for (const std::string& name : hiddenNamesIn(classFolder)) {
        if (!isNameLockFileName(name))
            continue;
        const UniqueFd file = openLockFile(classFolder, name, false);
        // The sameFile check makes sure the name still leads to the file just locked before it is
        // unlinked.
        if (file && lockExclusive(file.get(), false) && sameFile(file.get(), classFolder, name))
            ::unlinkat(classFolder, name.c_str(), 0);
    }
}

} // namespace simbus
