// A file written beside its target under a fresh name, then renamed over the
// target, so that a reader never sees half of it.
//
// The fresh name is random and created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW): whatever already lies at a name in the folder, say another
// user's symbolic link in a shared folder, is never opened, let alone written.
#pragma once

#include <cstddef>
#include <string>

namespace boxsim {

class FileReplacement {
public:
    // Creates the temporary file in the target's folder; std::runtime_error,
    // saying why, when it cannot.
    explicit FileReplacement(std::string target);
    ~FileReplacement(); // removes the temporary file unless committed
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // std::runtime_error when the bytes cannot be written.
    void write(const void* data, std::size_t size);
    // Closes the temporary file and renames it over the target; std::runtime_error when it cannot.
    void commit();

private:
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
};

// The target replaced by `size` bytes at `data`.
void replaceFile(const std::string& target, const void* data, std::size_t size);

// Throws what FileReplacement would throw if made for `target` now, and
// std::runtime_error when `target` is a folder; writes nothing that stays.
void checkReplaceable(const std::string& target);

} // namespace boxsim
