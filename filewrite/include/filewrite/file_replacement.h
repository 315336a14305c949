// A file written beside its target under a fresh name, then renamed over the
// target, so that a reader never sees half of it, and whatever lay at the
// target's name (another user's symbolic link, say) is replaced, never
// written through.
//
// The fresh name is random and created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW): whatever already lies at a name in the folder is never opened.
// Both names are looked up in one open folder, so the file cannot end up in
// another folder than the one it was begun in.
#pragma once

#include "filewrite/unique_fd.h"

#include <cstddef>
#include <string>
#include <utility>

namespace filewrite {

class FileReplacement {
public:
    // For the file at `target`, whose folder is opened as the path names it.
    // Creates the temporary file; std::system_error, saying why, when it cannot.
    explicit FileReplacement(const std::string& target);
    // For the file `name` in the open folder `folder`, which must stay open
    // while this lives; `shownTarget` is the target's path in messages.
    FileReplacement(int folder, std::string name, std::string shownTarget);
    ~FileReplacement(); // removes the temporary file unless committed
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The temporary file, open for writing until commit.
    int descriptor() const { return fd_.get(); }
    // std::system_error when the bytes cannot be written.
    void write(const void* data, std::size_t size);
    // Closes the temporary file and renames it over the target; std::system_error when it cannot.
    void commit();

private:
    FileReplacement(std::pair<UniqueFd, std::string> place, std::string shownTarget);
    FileReplacement(UniqueFd ownFolder, int folder, std::string name, std::string shownTarget);

    UniqueFd ownFolder_; // when opened here
    int folder_;
    std::string name_;
    std::string shownTarget_;
    std::string temporary_; // in folder_; empty once committed
    UniqueFd fd_;
};

// The target replaced by `size` bytes at `data`.
void replaceFile(const std::string& target, const void* data, std::size_t size);

// Throws what FileReplacement would throw if made for the target now, and
// std::runtime_error when the target is a folder or a file that this user
// may not write; writes nothing that stays.
void checkReplaceable(const std::string& target);
void checkReplaceable(int folder, const std::string& name, const std::string& shownTarget);

} // namespace filewrite
