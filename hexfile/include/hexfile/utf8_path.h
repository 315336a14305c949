// Opening files named by UTF-8 paths through the wide-path open of the runtime.
#pragma once

#include <cstdio>

// Decodes zero-terminated UTF-8 into UTF-16 units (held in wchar_t, the
// platform's wide character). Writes at most `count` units, then a zero unit,
// so `destination` needs room for count + 1 units. Invalid sequences decode to
// the lead byte's value or to 0 as the decoder's table says; a code point above
// 0xFFFF becomes a surrogate pair, which is never split when `count` runs out.
// Returns the number of units written, the terminating zero not counted.
int utf8ToUtf16(const char* source, wchar_t* destination, int count);

// Opens the file named by the UTF-8 `path` with the 8-bit `mode` (e.g. "r",
// which is text mode), sharing it with every other opener. Returns null when
// the open fails, or when the path holds a sequence that decodes to a zero
// unit (the open would otherwise name a different, shorter path).
std::FILE* openUtf8File(const char* path, const char* mode);
