/*
 * Converts a null-terminated wide string of UTF-16 units into UTF-8. wideToHostPath joins each
 * surrogate pair into one code point and passes each code point to appendUtf8. It returns nullopt
 * for any unit above 0xFFFF and for any unpaired surrogate.
 */
#include "winport/wide_path.h"

#include <cstdint>

namespace winport {
namespace {

// For example, 0xE9 becomes two bytes: 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

std::optional<std::string> wideToHostPath(const wchar_t* wide)
{
    std::string out;
    for (const wchar_t* p = wide; *p != 0; ++p) {
        const auto unit = static_cast<std::uint32_t>(*p);
        if (unit > 0xFFFF || isLowSurrogate(unit))
            return std::nullopt;
        if (!isHighSurrogate(unit)) {
            appendUtf8(out, unit);
            continue;
        }
        // Reading p[1] stays in bounds, because the terminator is 0 and not a low surrogate, so a
        // trailing high surrogate fails here.
        const auto next = static_cast<std::uint32_t>(p[1]);
        if (!isLowSurrogate(next))
            return std::nullopt;
        // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The highest result is 0x10FFFF.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        // Skips the low unit just consumed.
        ++p;
    }
    return out;
}

} // namespace winport
