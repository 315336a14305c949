// MD5 (RFC 1321), fed in pieces of any size. The image check hashes nearly
// every byte of an image, so the hash must keep pace with reading the file;
// small pieces (one HEX record line each) stay cheap because they only fill
// the block buffer until it holds 64 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    void add(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        length_ += size;
        if (size < kBlockSize - buffered_) {
            if (size != 0) // memcpy must not see the null pointer of an empty piece
                std::memcpy(buffer_ + buffered_, bytes, size);
            buffered_ += size;
            return;
        }
        addSpanningBlocks(bytes, size);
    }

    // The digest of everything added so far; more may be added afterwards.
    Digest digest() const;
    // The digest as 32 lowercase hexadecimal digits.
    std::string hex() const;

private:
    static constexpr std::size_t kBlockSize = 64;

    void addSpanningBlocks(const unsigned char* bytes, std::size_t size);

    std::uint32_t state_[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint64_t length_ = 0; // bytes added; the padding needs it modulo 2^61
    unsigned char buffer_[kBlockSize] = {};
    std::size_t buffered_ = 0; // always below kBlockSize
};
