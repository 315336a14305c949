/*
 * Opens a folder to write files in, making it and any missing folders above it. openOwnFolder
 * trims trailing slashes. openMade opens the parent as the path names it, recursing upward when
 * that parent is missing. openMadeIn then makes and opens the last component without following a
 * link, and the result is refused unless the effective uid owns it.
 */
#include "filewrite/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace filewrite {

namespace {

[[noreturn]] void cannotMake(const std::string& path, int error)
{
    throw std::runtime_error("cannot make the folder " + path + ": " + std::strerror(error));
}

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw std::runtime_error("folder " + path + " refused: " + why);
}

// `path` without the slashes at its end, the root itself excepted.
std::string trimmed(std::string path)
{
    // For example, "/a/b//" becomes "/a/b" and "/" stays as it is; an untrimmed "/a/b/" would have
    // an empty filename and be taken for the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder `name` in `parent` (`path` in messages), made when missing.
UniqueFd openMadeIn(int parent, const std::string& name, const std::string& path)
{
    // A folder already present is accepted here; the open below decides whether it will do.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        cannotMake(path, errno);
    UniqueFd folder(::openat(parent, name.c_str(), kFolderFlags));
    if (!folder) {
        const int error = errno;
        struct stat status{};
        // O_NOFOLLOW makes a link fail the open, and this lstat tells that case apart; anything
        // else reports the open's own errno.
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            refuse(path, "it is a symbolic link");
        cannotMake(path, error);
    }
    return folder;
}

UniqueFd openMade(const std::string& path)
{
    const std::filesystem::path whole(path);
    const std::string name = whole.filename().string();
    UniqueFd folder;
    // After trimming, only a root such as "/" has an empty filename.
    if (name.empty()) { // the root
        folder.reset(::open(path.c_str(), kFolderFlags));
        if (!folder)
            cannotMake(path, errno);
    } else {
        // A bare name such as "out" is made in the working folder.
        const std::string above = whole.has_parent_path() ? whole.parent_path().string() : ".";
        UniqueFd parent(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Only a missing parent recurses; each folder made above goes through openMade and its
        // owner check too.
        if (!parent && errno == ENOENT && whole.has_parent_path())
            parent = openMade(above);
        if (!parent)
            cannotMake(path, errno);
        folder = openMadeIn(parent.get(), name, path);
    }
    struct stat status{};
    if (::fstat(folder.get(), &status) != 0)
        cannotMake(path, errno);
    // This applies to a folder that already existed, not only to one made here.
    if (status.st_uid != ::geteuid())
        refuse(path, "it belongs to uid " + std::to_string(status.st_uid) + ", not to this user (uid " +
                         std::to_string(::geteuid()) + ")");
    return folder;
}

} // namespace

UniqueFd openOwnFolder(const std::string& path)
{
    const std::string folder = trimmed(path);
    return openMade(folder);
}

} // namespace filewrite
