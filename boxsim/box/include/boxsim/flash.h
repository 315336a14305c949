// The box's flash memory: which addresses were written, and with what.
//
// Held sparsely in pages of 4 KiB, each with a mark per byte of whether it was
// written, so that memory follows the data written (about 1.14 bytes per byte)
// rather than the 4 GiB window, and a byte never written stays apart from one
// written as 0x00 or 0xFF: the dumps' runs and the tests' comparisons depend
// on which addresses were written.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <utility>

namespace boxsim {

class Flash {
public:
    static constexpr std::size_t kPageSize = 4096;

    Flash() = default;
    // Address -> byte, as a map is written down; a later pair for an address wins.
    Flash(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> bytes);

    // The byte at `address`, marked written (0 when it was not yet), as a
    // map's operator[] gives it.
    std::uint8_t& operator[](std::uint32_t address);
    // Writes `size` bytes from `address` on; address + size <= 2^32.
    void write(std::uint32_t address, const std::uint8_t* data, std::size_t size);

    bool contains(std::uint32_t address) const;
    // The byte written at `address`; std::out_of_range when none was.
    std::uint8_t at(std::uint32_t address) const;
    // How many addresses were written.
    std::uint64_t size() const { return written_; }
    bool empty() const { return written_ == 0; }
    // What the pages take, for the benchmark's figure of memory per byte written.
    std::size_t bytesAllocated() const;

    using PieceVisitor = std::function<void(std::uint32_t address, const std::uint8_t* bytes, std::size_t size)>;
    // Calls `visit` with the written bytes in address order, a run of
    // consecutive written addresses at a time; a run that crosses a page
    // boundary comes in several pieces, each following on from the last.
    void forEachPiece(const PieceVisitor& visit) const;

    // The same addresses written, with the same bytes.
    friend bool operator==(const Flash& a, const Flash& b);
    friend bool operator!=(const Flash& a, const Flash& b) { return !(a == b); }

private:
    struct Page {
        std::array<std::uint8_t, kPageSize> bytes{}; // 0 where not written
        std::bitset<kPageSize> written;
        bool operator==(const Page& other) const { return written == other.written && bytes == other.bytes; }
    };

    std::map<std::uint32_t, Page> pages_; // by page number; only pages with a byte written
    std::uint64_t written_ = 0;
};

// How many bytes, the first runs and a digest of the whole, so that a failed
// comparison of two large flashes reads in a few lines and still tells them apart.
void PrintTo(const Flash& flash, std::ostream* os);

} // namespace boxsim
