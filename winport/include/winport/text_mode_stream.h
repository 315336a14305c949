// A read-only stream with the Windows runtime's text-mode view of a file.
#pragma once

#include <cstdio>

namespace winport {

// Wraps an open file descriptor in a stream that reads a carriage return +
// line feed pair as one line feed and stops at the character 26, as a Windows
// text-mode stream does. Takes ownership of the descriptor (closed with the
// stream, or at once when the stream cannot be made).
std::FILE* openTextModeStream(int fd);

} // namespace winport
