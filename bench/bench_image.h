// The generated Intel HEX images the benchmarks read, and the file they live in.
//
// An image is built as text in memory (fixed seed: every run makes the very
// same bytes) and written to a file. With KOVA_BENCH_IMAGE=PATH set, that file
// is PATH: it is written only when it is missing or holds other bytes, and it
// is left in place afterwards, so that another program (srec_cat, md5sum) can
// be timed on exactly the file the benchmark read. Without it the file is a
// fresh one under $TMPDIR (or /tmp) and is removed again.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace bench_image {

// splitmix64
struct Rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Appends records with a byte-to-digits table; formatting each byte through
// printf would make start-up take longer than the benchmarks.
class HexWriter {
public:
    explicit HexWriter(std::string& out, bool crlf = true) : out_(out), crlf_(crlf)
    {
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pairs_[2 * i] = digits[i >> 4];
            pairs_[2 * i + 1] = digits[i & 15];
        }
    }

    // One record (at most 255 data bytes) and its CR LF (or LF), put together
    // on the stack and appended at once.
    void record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* bytes, int length)
    {
        char line[1 + 2 * (4 + 255 + 1) + 2];
        char* at = line;
        std::uint8_t sum = 0;
        *at++ = ':';
        at = putByte(at, static_cast<std::uint8_t>(length), sum);
        at = putByte(at, static_cast<std::uint8_t>(offset >> 8), sum);
        at = putByte(at, static_cast<std::uint8_t>(offset), sum);
        at = putByte(at, type, sum);
        for (int i = 0; i < length; ++i)
            at = putByte(at, bytes[i], sum);
        std::uint8_t unused = 0;
        at = putByte(at, static_cast<std::uint8_t>(-sum), unused);
        if (crlf_)
            *at++ = '\r';
        *at++ = '\n';
        out_.append(line, static_cast<std::size_t>(at - line));
    }

private:
    char* putByte(char* at, std::uint8_t byte, std::uint8_t& sum) const
    {
        at[0] = pairs_[2 * byte];
        at[1] = pairs_[2 * byte + 1];
        sum = static_cast<std::uint8_t>(sum + byte);
        return at + 2;
    }

    std::string& out_;
    bool crlf_;
    char pairs_[512];
};

struct Records {
    std::uint64_t dataBytes = 0; // payload of the data records
    std::uint64_t dataSum = 0;   // sum of every payload byte, to check a reader
};

// How the data records of an image look.
struct Shape {
    int recordBytes = 0; // data bytes per record: 0 for a mix of 16 and 32
    bool crlf = true;    // CR LF line ends, else LF
};

// Appends random data records from address 0 on, of the shape's size (16 or
// 32 bytes each for the mix), an extended linear address record before every
// 64 KiB, and the end record.
inline Records appendDataRecords(std::string& text, std::uint64_t dataBytes, Shape shape = {})
{
    constexpr std::uint32_t kSegmentBytes = 64u * 1024; // reach of one extended linear address
    // 16-byte records cost 45 characters: 3 per byte is enough.
    text.reserve(text.size() + static_cast<std::size_t>(dataBytes * 3 + 1024));
    HexWriter writer(text, shape.crlf);
    Rng rng{0x4B4F5641u};
    Records records;
    std::uint8_t bytes[255];

    std::uint64_t address = 0;
    while (address < dataBytes) {
        const auto offset = static_cast<std::uint32_t>(address % kSegmentBytes);
        if (offset == 0) {
            const auto upper = static_cast<std::uint16_t>(address >> 16);
            const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8),
                                         static_cast<std::uint8_t>(upper)};
            writer.record(4, 0, ela, 2);
        }
        std::uint64_t bits = rng.next();
        int length = shape.recordBytes;
        if (length == 0) {
            // A 32-byte record only where it cannot cross into the next segment.
            const bool wide = (bits & 1) != 0 && offset % 32 == 0 && dataBytes - address >= 32;
            length = wide ? 32 : 16;
        }
        // No record crosses into the next segment, nor past the size asked for.
        length = static_cast<int>(std::min<std::uint64_t>(
            {static_cast<std::uint64_t>(length), kSegmentBytes - offset, dataBytes - address}));
        for (int i = 0; i < length; ++i) {
            if (i % 8 == 0)
                bits = rng.next();
            bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
            records.dataSum += bytes[i];
        }
        writer.record(0, static_cast<std::uint16_t>(offset), bytes, length);
        address += static_cast<std::uint64_t>(length);
    }
    writer.record(1, 0, nullptr, 0);
    records.dataBytes = address;
    return records;
}

// The file an image is read from; see the top of this file.
class ImageFile {
public:
    const std::string& path() const { return path_; }

    // Puts `text` into the file; `program` names the caller in messages and
    // in the name of a temporary file. A program with several images gives
    // each further one a `suffix` for its KOVA_BENCH_IMAGE path.
    bool place(const std::string& text, const char* program, const std::string& suffix = "")
    {
        const char* wanted = std::getenv("KOVA_BENCH_IMAGE");
        if (wanted != nullptr && *wanted != 0) {
            kept_ = true;
            path_ = wanted + suffix;
            if (holds(path_, text))
                return true;
            // Written beside it and renamed, so a reader never sees half a file.
            std::string temporary = path_ + ".XXXXXX";
            const int fd = ::mkstemp(temporary.data());
            if (fd < 0)
                return complain(program, "cannot create", temporary);
            if (!writeAll(fd, text) || ::rename(temporary.c_str(), path_.c_str()) != 0) {
                std::remove(temporary.c_str());
                return complain(program, "cannot write", path_);
            }
            return true;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kova_" +
                              program + "_XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return complain(program, "cannot create", pattern);
        path_ = pattern;
        if (!writeAll(fd, text))
            return complain(program, "cannot write", pattern);
        return true;
    }

    // Removes a file of its own making; a KOVA_BENCH_IMAGE file stays.
    void remove()
    {
        if (!path_.empty() && !kept_)
            std::remove(path_.c_str());
        path_.clear();
    }

private:
    static bool holds(const std::string& path, const std::string& text)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return false;
        const std::string present((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        return present == text;
    }

    // Writes all of `text` and closes `fd`.
    static bool writeAll(int fd, const std::string& text)
    {
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int saved = errno;
                ::close(fd);
                errno = saved;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return ::close(fd) == 0;
    }

    static bool complain(const char* program, const char* what, const std::string& path)
    {
        std::fprintf(stderr, "%s: %s %s: %s\n", program, what, path.c_str(), std::strerror(errno));
        return false;
    }

    std::string path_;
    bool kept_ = false;
};

} // namespace bench_image
