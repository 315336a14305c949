#include "hexfile/utf8_path.h"

#include "platform_stdio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// One decoded character: up to two units and the source bytes it consumed.
struct Decoded {
    std::uint32_t units[2];
    int unitCount;
    int consumed;
};

Decoded single(std::uint32_t unit, int consumed) { return {{unit, 0}, 1, consumed}; }

Decoded decodeOne(const unsigned char* s)
{
    const unsigned char lead = s[0];
    if (lead < 0x80)
        return single(lead, 1);
    if (lead < 0xC0 || lead > 0xF7)
        return single(0, 1);

    const int needed = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // Stops at the terminating zero, which is no continuation byte.
    for (int i = 1; i <= needed; ++i)
        if (!isContinuation(s[i]))
            return single(lead, 1);

    std::uint32_t cp = lead & (0x3F >> needed);
    for (int i = 1; i <= needed; ++i)
        cp = (cp << 6) | (s[i] & 0x3F);

    if (cp < 0x10000)
        return single(cp, needed + 1);
    if (cp > 0x10FFFF)
        return single(0, needed + 1); // beyond UTF-16: no unit can name it
    cp -= 0x10000;
    return {{0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)}, 2, needed + 1};
}

} // namespace

int utf8ToUtf16(const char* source, wchar_t* destination, int count)
{
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int written = 0;
    while (*s != 0 && written < count) {
        const Decoded d = decodeOne(s);
        if (d.unitCount > count - written)
            break; // never half a surrogate pair
        for (int i = 0; i < d.unitCount; ++i)
            destination[written++] = static_cast<wchar_t>(d.units[i]);
        s += d.consumed;
    }
    destination[written] = 0;
    return written;
}

std::FILE* openUtf8File(const char* path, const char* mode)
{
    const std::size_t modeLength = std::strlen(mode);
    std::vector<wchar_t> wideMode(modeLength + 2, 0);
    for (std::size_t i = 0; i < modeLength; ++i)
        wideMode[i] = static_cast<wchar_t>(static_cast<unsigned char>(mode[i]));

    const std::size_t pathLength = std::strlen(path);
    std::vector<wchar_t> widePath(pathLength + 2, 0);
    const int units = utf8ToUtf16(path, widePath.data(), static_cast<int>(pathLength));

    // A zero unit would cut the name short and open some other file.
    const auto end = widePath.begin() + units;
    if (std::find(widePath.begin(), end, wchar_t{0}) != end)
        return nullptr;

    return _wfsopen(widePath.data(), wideMode.data(), _SH_DENYNO);
}
