// Conversion of Windows wide paths to this host's path encoding.
#pragma once

#include <optional>
#include <string>

namespace winport {

// Converts zero-terminated UTF-16 units (held in wchar_t, as on Windows) to a
// UTF-8 host path. A surrogate pair becomes one code point; a lone surrogate or
// a unit above 0xFFFF cannot name a file and gives none.
std::optional<std::string> wideToHostPath(const wchar_t* wide);

} // namespace winport
