// A folder of this user's own to write files in, opened so that a symbolic
// link at its name, say one that another user planted in a folder of theirs,
// is refused rather than followed.
#pragma once

#include "filewrite/unique_fd.h"

#include <string>

namespace filewrite {

// The folder at `path`, made when missing (with the missing folders above it,
// each made and opened the same way), opened for reading and for the *at
// calls. The folders above it are followed as the path names them; the folder
// itself must be a real folder, not a symbolic link, owned by this user
// (the effective uid). std::runtime_error, saying why, otherwise.
UniqueFd openOwnFolder(const std::string& path);

} // namespace filewrite
