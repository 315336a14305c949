/*
 * Computes MD5 over 64-byte blocks. compress runs the four rounds over any number of whole blocks
 * and leaves the running state in a four-word array. Md5 keeps that state plus a buffer for a
 * partial block: addSpanningBlocks tops up the buffer, compresses whole blocks straight from the
 * caller's bytes and buffers the rest. digest pads a copy, so the object can still take data
 * afterwards, and hex turns the 16 digest bytes into text.
 */
#include "md5.h"

namespace {

// The shift must lie in 1 to 31, since a shift by 32 is undefined; every step below uses one from
// 4 to 23.
inline std::uint32_t rotateLeft(std::uint32_t x, int bits)
{
    return (x << bits) | (x >> (32 - bits));
}

// Little-endian whatever the host; compilers make one load of it on x86.
inline std::uint32_t loadWord(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The four rounds' functions, written so that little of each waits on `b`,
// the word the step before has just made: F as d ^ (b & (c ^ d)); G's two
// disjoint halves added one at a time, the half without b first; H and I as
// given.
#define MD5_STEP_F(a, b, c, d, word, shift, constant)                                              \
    a += (word) + (constant) + ((d) ^ ((b) & ((c) ^ (d))));                                        \
    a = rotateLeft(a, shift) + (b);
#define MD5_STEP_G(a, b, c, d, word, shift, constant)                                              \
    a += (word) + (constant) + (~(d) & (c));                                                       \
    a += (d) & (b);                                                                                \
    a = rotateLeft(a, shift) + (b);
#define MD5_STEP_H(a, b, c, d, word, shift, constant)                                              \
    a += (word) + (constant) + ((b) ^ (c) ^ (d));                                                  \
    a = rotateLeft(a, shift) + (b);
#define MD5_STEP_I(a, b, c, d, word, shift, constant)                                              \
    a += (word) + (constant) + ((c) ^ ((b) | ~(d)));                                               \
    a = rotateLeft(a, shift) + (b);

// Folds `count` consecutive 64-byte blocks into `state`; a count of 0 leaves it unchanged. The
// four words stay in locals across all blocks and are stored once at the end.
void compress(std::uint32_t state[4], const unsigned char* blocks, std::size_t count)
{
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    for (; count != 0; --count, blocks += 64) {
        std::uint32_t x[16];
        // Sixteen little-endian words; each step below takes one of them.
        for (int i = 0; i < 16; ++i)
            x[i] = loadWord(blocks + 4 * i);
        // Each block's result is added to these inputs after the 64 steps; without that, the
        // block's rounds could be undone.
        const std::uint32_t a0 = a;
        const std::uint32_t b0 = b;
        const std::uint32_t c0 = c;
        const std::uint32_t d0 = d;

        // Each step updates a, d, c, b in turn, the others rotated in the argument list. Round 1
        // takes words 0 to 15 in order, round 2 word (1 + 5i) mod 16, round 3 word (5 + 3i) mod 16
        // and round 4 word 7i mod 16. Step 3 of round 2, for example, takes (1 + 10) mod 16 = 11.
        MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478u)
        MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756u)
        MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070dbu)
        MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceeeu)
        MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0fafu)
        MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62au)
        MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613u)
        MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501u)
        MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8u)
        MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7afu)
        MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1u)
        MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7beu)
        MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122u)
        MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193u)
        MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438eu)
        MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821u)

        MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562u)
        MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340u)
        MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51u)
        MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aau)
        MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105du)
        MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453u)
        MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681u)
        MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u)
        MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6u)
        MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6u)
        MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87u)
        MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14edu)
        MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905u)
        MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8u)
        MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9u)
        MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8au)

        MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942u)
        MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681u)
        MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122u)
        MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380cu)
        MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44u)
        MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9u)
        MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60u)
        MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70u)
        MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6u)
        MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fau)
        MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085u)
        MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05u)
        MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039u)
        MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5u)
        MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8u)
        MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665u)

        MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244u)
        MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97u)
        MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7u)
        MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039u)
        MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3u)
        MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92u)
        MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47du)
        MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1u)
        MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4fu)
        MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u)
        MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314u)
        MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1u)
        MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82u)
        MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235u)
        MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu)
        MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391u)

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

} // namespace

// Example: with 10 bytes buffered and 200 given, 54 complete the buffer, which is compressed; of
// the 146 left, 2 whole blocks (128 bytes) are compressed in place and 18 are buffered.
void Md5::addSpanningBlocks(const unsigned char* bytes, std::size_t size)
{
    // The bytes given must be enough to fill the buffer; fewer would make fill larger than size,
    // and the copy would read past the input.
    if (buffered_ != 0) {
        const std::size_t fill = kBlockSize - buffered_;
        std::memcpy(buffer_ + buffered_, bytes, fill);
        compress(state_, buffer_, 1);
        bytes += fill;
        size -= fill;
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's bytes.
    const std::size_t whole = size / kBlockSize;
    // A zero count, when fewer than 64 bytes remain, does nothing.
    compress(state_, bytes, whole);
    bytes += whole * kBlockSize;
    size -= whole * kBlockSize;
    // Under 64 bytes remain here, so they always fit the buffer.
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
}

Md5::Digest Md5::digest() const
{
    // Padding: 0x80, zeros up to 56 bytes into a block, then the length in
    // bits (modulo 2^64) in little-endian order.
    std::uint32_t state[4] = {state_[0], state_[1], state_[2], state_[3]};
    // Zeroed, so the padding's zero bytes need no writing. Two blocks, because once 56 or more
    // bytes are buffered, 0x80 and the 8 length bytes no longer fit in one.
    unsigned char tail[2 * kBlockSize] = {};
    std::memcpy(tail, buffer_, buffered_);
    tail[buffered_] = 0x80;
    // Example: 55 buffered puts 0x80 at 55 and the length at 56 to 63, one block; 56 buffered puts
    // 0x80 at 56 and the length at 120 to 127, two blocks.
    const std::size_t tailSize = buffered_ < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;
    // length_ is a byte count; shifting it by 3 makes bits, dropping its top three bits.
    const std::uint64_t bits = length_ << 3;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state, tail, tailSize / kBlockSize);

    Digest out{};
    // Digest byte i is byte i mod 4 of state word i / 4, low byte first, so a's four bytes come
    // first.
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return out;
}

std::string Md5::hex() const
{
    static const char kDigits[] = "0123456789abcdef";
    const Digest bytes = digest();
    // Two lowercase digits per byte, high nibble first: 32 characters in all.
    std::string text(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}
