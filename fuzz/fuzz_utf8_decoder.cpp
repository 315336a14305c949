// Fuzz target of the UTF-8 decoder utf8ToUtf16. The input's first two bytes
// give the room `count` (big-endian, taken modulo the rest's length + 4, so
// both cutting short and plenty of room come up); the rest, with a zero byte
// added, is the source.
//
// Checked: the result is 0..count; the zero unit is at the result's index; no
// unit past count + 1 is written (guard units after them, and a second call
// into a heap block of exactly count + 1 units for AddressSanitizer); the
// source is read no further than its terminating zero (a heap copy of exactly
// its size); no lone high surrogate ends the output unless a three-byte
// sequence gave it; the units match a plain model of the decoder's table,
// which also says where each character starts, so a surrogate pair is never
// split and decoding stops only when the next character does not fit.
#include "fuzz_check.h"

#include "hexfile/utf8_path.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr wchar_t kGuard = static_cast<wchar_t>(0x5A5A5A5A); // no decoder output looks like this
constexpr int kGuardUnits = 16;

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }

struct Character {
    std::uint32_t units[2];
    int unitCount;
    int sourceBytes;
};

// The decoder's table, written out plainly: ASCII as is; a byte that cannot
// lead (continuation, 0xF8..0xFF) gives 0; a lead byte without all its
// continuation bytes gives its own value and takes only itself; otherwise the
// code point (no check for overlong forms or surrogates), 0 above 0x10FFFF,
// a surrogate pair above 0xFFFF.
std::vector<Character> modelDecode(const unsigned char* s)
{
    std::vector<Character> out;
    while (*s != 0) {
        const unsigned lead = *s;
        int needed = 0;
        if (lead >= 0xC0 && lead <= 0xDF)
            needed = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            needed = 2;
        else if (lead >= 0xF0 && lead <= 0xF7)
            needed = 3;

        if (lead < 0x80) {
            out.push_back({{lead, 0}, 1, 1});
        } else if (needed == 0) {
            out.push_back({{0, 0}, 1, 1});
        } else {
            bool complete = true;
            for (int i = 1; i <= needed && complete; ++i)
                complete = s[i] >= 0x80 && s[i] <= 0xBF;
            if (!complete) {
                out.push_back({{lead, 0}, 1, 1});
            } else {
                std::uint32_t cp = lead & (needed == 1 ? 0x1F : needed == 2 ? 0x0F : 0x07);
                for (int i = 1; i <= needed; ++i)
                    cp = (cp << 6) | (s[i] & 0x3F);
                if (cp > 0x10FFFF)
                    out.push_back({{0, 0}, 1, needed + 1});
                else if (cp >= 0x10000)
                    out.push_back({{0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)},
                                   2,
                                   needed + 1});
                else
                    out.push_back({{cp, 0}, 1, needed + 1});
            }
        }
        s += out.back().sourceBytes;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t sourceLength = size - 2;
    const int count = static_cast<int>(((data[0] << 8) | data[1]) % (sourceLength + 4));

    // Exactly the source and its zero, so reading past the zero is caught.
    std::unique_ptr<char[]> source(new char[sourceLength + 1]);
    std::memcpy(source.get(), data + 2, sourceLength);
    source[sourceLength] = 0;

    // The decoder's output into count + 1 units followed by guard units.
    std::vector<wchar_t> guarded(static_cast<std::size_t>(count) + 1 + kGuardUnits, kGuard);
    const int written = utf8ToUtf16(source.get(), guarded.data(), count);

    FUZZ_CHECK(written >= 0 && written <= count, "returned %d for count %d", written, count);
    for (std::size_t i = static_cast<std::size_t>(count) + 1; i < guarded.size(); ++i)
        FUZZ_CHECK(guarded[i] == kGuard, "unit %zu written, past count + 1 = %d", i, count + 1);
    FUZZ_CHECK(guarded[static_cast<std::size_t>(written)] == 0, "no zero unit at index %d", written);
    for (int i = 0; i < written; ++i)
        FUZZ_CHECK(guarded[static_cast<std::size_t>(i)] >= 0 && guarded[static_cast<std::size_t>(i)] <= 0xFFFF,
                   "unit %d is 0x%x, no UTF-16 unit", i, static_cast<unsigned>(guarded[static_cast<std::size_t>(i)]));

    // The same call into a block of exactly count + 1 units.
    std::unique_ptr<wchar_t[]> exact(new wchar_t[static_cast<std::size_t>(count) + 1]);
    const int writtenExact = utf8ToUtf16(source.get(), exact.get(), count);
    FUZZ_CHECK(writtenExact == written, "returned %d, then %d for the same input", written, writtenExact);
    FUZZ_CHECK(std::memcmp(exact.get(), guarded.data(), sizeof(wchar_t) * (static_cast<std::size_t>(written) + 1)) == 0,
               "two calls with the same input wrote different units");

    // The model: whole characters while they fit.
    const std::vector<Character> characters =
        modelDecode(reinterpret_cast<const unsigned char*>(source.get()));
    std::vector<std::uint32_t> expected;
    std::size_t taken = 0;
    for (; taken < characters.size(); ++taken) {
        const Character& c = characters[taken];
        if (static_cast<int>(expected.size()) + c.unitCount > count)
            break;
        for (int u = 0; u < c.unitCount; ++u)
            expected.push_back(c.units[u]);
    }

    if (written > 0 && isHighSurrogate(static_cast<std::uint32_t>(guarded[static_cast<std::size_t>(written) - 1]))) {
        // Only a character of its own (a surrogate written as three bytes) may end so.
        FUZZ_CHECK(taken > 0 && characters[taken - 1].unitCount == 1 &&
                       static_cast<int>(expected.size()) == written,
                   "the output of %d units ends with a lone high surrogate 0x%x (count %d)", written,
                   static_cast<unsigned>(guarded[static_cast<std::size_t>(written) - 1]), count);
    }

    FUZZ_CHECK(static_cast<int>(expected.size()) == written,
               "wrote %d units, the model %zu (count %d, %zu of %zu characters fit)", written,
               expected.size(), count, taken, characters.size());
    for (int i = 0; i < written; ++i)
        FUZZ_CHECK(static_cast<std::uint32_t>(guarded[static_cast<std::size_t>(i)]) == expected[static_cast<std::size_t>(i)],
                   "unit %d is 0x%x, the model says 0x%x", i,
                   static_cast<unsigned>(guarded[static_cast<std::size_t>(i)]), expected[static_cast<std::size_t>(i)]);
    return 0;
}
