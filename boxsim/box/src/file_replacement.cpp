/*
 * Writes a file through a temporary sibling, named as the target plus a dot and six random
 * characters, which `commit` renames over the target, so the target changes only once the new
 * content is complete. The constructor creates the temporary, `write` appends to it, `commit`
 * closes and renames it, and the destructor closes and removes a temporary that was never
 * committed. `replaceFile` runs these three steps in order. `checkReplaceable` creates a temporary
 * and lets it be removed again.
 */
#include "boxsim/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

namespace boxsim {

namespace {

std::string reasonOf(int error) { return std::strerror(error); }

// Six letters or digits, as mkstemp's XXXXXX.
std::string randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    // The `- 2` drops the terminating null, leaving the 62 characters at indices 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i)
        suffix += letters[pick(source)];
    return suffix;
}

} // namespace

FileReplacement::FileReplacement(std::string target) : target_(std::move(target))
{
    // A taken name is tried again under another; anything else is final.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = target_ + randomSuffix();
        // O_EXCL makes an existing name fail with EEXIST, which is what drives the retry.
        // O_NOFOLLOW refuses a symbolic link at the temporary name.
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            return;
        // Gives up at the first error that is not EEXIST, or after 100 taken names; the errno from
        // the last attempt is the one reported.
        if (errno != EEXIST)
            break;
    }
    const int error = errno;
    // The folder, not the random name, is what a user can act on.
    std::string folder = std::filesystem::path(target_).parent_path().string();
    throw std::runtime_error("cannot create a file in " + (folder.empty() ? std::string(".") : folder) + ": " +
                             reasonOf(error));
}

FileReplacement::~FileReplacement()
{
    if (fd_ >= 0)
        ::close(fd_);
    // After a successful commit, fd_ is -1 and temporary_ is empty, so nothing is closed or
    // removed here.
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

void FileReplacement::write(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take fewer bytes than asked; the loop advances past them and retries a call
        // interrupted by a signal.
        const ssize_t done = ::write(fd_, bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            const int error = errno;
            throw std::runtime_error("cannot write " + temporary_ + ": " + reasonOf(error));
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
}

void FileReplacement::commit()
{
    // fd_ becomes -1 before close, so the destructor never closes it a second time, even when
    // close fails; it still removes the temporary then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int error = errno;
        throw std::runtime_error("cannot write " + temporary_ + ": " + reasonOf(error));
    }
    // When the rename fails, the temporary keeps its name and the destructor unlinks it.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        throw std::runtime_error("cannot write " + target_ + ": " + reasonOf(error));
    }
    // An empty temporary_ tells the destructor there is no file left to remove.
    temporary_.clear();
}

void replaceFile(const std::string& target, const void* data, std::size_t size)
{
    FileReplacement file(target);
    file.write(data, size);
    file.commit();
}

void checkReplaceable(const std::string& target)
{
    struct stat status{};
    if (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        throw std::runtime_error(target + " is a folder");
    // Proves that a new file can be created beside the target; the destructor removes the probe at
    // once.
    FileReplacement probe(target); // removed again as it goes
}

} // namespace boxsim
