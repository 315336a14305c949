#include "filewrite/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace filewrite {

namespace {

[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Six letters or digits, as mkstemp's XXXXXX.
std::string randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i)
        suffix += letters[pick(source)];
    return suffix;
}

// The folder, not a random name in it, is what a user can act on.
std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

bool namesAFolder(const std::string& name)
{
    return name.empty() || name == "." || name == "..";
}

// The folder that holds `target`, opened as the path names it (a link on the
// way is followed: the user named it), and the target's name in it.
std::pair<UniqueFd, std::string> placeOf(const std::string& target)
{
    const std::filesystem::path path(target);
    std::string name = path.filename().string();
    if (namesAFolder(name))
        fail(EISDIR, "cannot write " + target);
    const std::string folder = folderOf(target);
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        fail(errno, "cannot create a file in " + folder);
    return {std::move(fd), std::move(name)};
}

} // namespace

FileReplacement::FileReplacement(const std::string& target) : FileReplacement(placeOf(target), target) {}

FileReplacement::FileReplacement(std::pair<UniqueFd, std::string> place, std::string shownTarget)
    : FileReplacement(std::move(place.first), -1, std::move(place.second), std::move(shownTarget))
{
}

FileReplacement::FileReplacement(int folder, std::string name, std::string shownTarget)
    : FileReplacement(UniqueFd(), folder, std::move(name), std::move(shownTarget))
{
}

FileReplacement::FileReplacement(UniqueFd ownFolder, int folder, std::string name, std::string shownTarget)
    : ownFolder_(std::move(ownFolder)), folder_(ownFolder_ ? ownFolder_.get() : folder), name_(std::move(name)),
      shownTarget_(std::move(shownTarget))
{
    if (namesAFolder(name_) || name_.find('/') != std::string::npos)
        fail(EISDIR, "cannot write " + shownTarget_);
    // A taken name is tried again under another; anything else is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = name_ + randomSuffix();
        fd_.reset(::openat(folder_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_)
            return;
        if (errno != EEXIST)
            break;
    }
    const int error = errno;
    temporary_.clear();
    fail(error, "cannot create a file in " + folderOf(shownTarget_));
}

FileReplacement::~FileReplacement()
{
    fd_.reset();
    if (!temporary_.empty())
        ::unlinkat(folder_, temporary_.c_str(), 0);
}

void FileReplacement::write(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd_.get(), bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            fail(errno, "cannot write " + shownTarget_ + temporary_.substr(name_.size()));
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
}

void FileReplacement::commit()
{
    if (::close(fd_.release()) != 0)
        fail(errno, "cannot write " + shownTarget_ + temporary_.substr(name_.size()));
    // A rename replaces whatever is at the name, a link itself included.
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
        fail(errno, "cannot write " + shownTarget_);
    temporary_.clear();
}

void replaceFile(const std::string& target, const void* data, std::size_t size)
{
    FileReplacement file(target);
    file.write(data, size);
    file.commit();
}

void checkReplaceable(int folder, const std::string& name, const std::string& shownTarget)
{
    struct stat status{};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode))
            throw std::runtime_error(shownTarget + " is a folder");
        // A file that the user keeps from being written is not replaced
        // either; a link is replaced, whatever it points at.
        if (!S_ISLNK(status.st_mode) && ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
            const int error = errno;
            if (error != EACCES)
                fail(error, "cannot write " + shownTarget);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
            throw std::runtime_error("this user may not write it (mode " + std::string(mode) + ")");
        }
    }
    FileReplacement probe(folder, name, shownTarget); // removed again as it goes
}

void checkReplaceable(const std::string& target)
{
    const auto [folder, name] = placeOf(target);
    checkReplaceable(folder.get(), name, target);
}

} // namespace filewrite
