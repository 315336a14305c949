/*
 * Holds a sparse byte memory as pages of kPageSize bytes in the map pages_, keyed by page number.
 * Each page keeps its bytes and a bitset of the offsets written so far, and written_ counts the
 * written offsets across all pages. operator[] and write mark bytes as written, while contains and
 * at read only bytes that were written. forEachPiece visits the written runs page by page in
 * ascending page order, and callers join pieces that continue one another.
 */
#include "boxsim/flash.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

namespace boxsim {

namespace {

constexpr std::uint32_t kPageShift = 12;
// For example, address 0x12345 splits into page 0x12 and offset 0x345.
static_assert(Flash::kPageSize == std::size_t{1} << kPageShift, "pages are 2^kPageShift bytes");
constexpr std::uint32_t kOffsetMask = Flash::kPageSize - 1;

} // namespace

Flash::Flash(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> bytes)
{
    for (const auto& [address, byte] : bytes)
        (*this)[address] = byte;
}

// The page is created if missing, and the byte counts as written even when the caller only reads
// through the reference.
std::uint8_t& Flash::operator[](std::uint32_t address)
{
    Page& page = pages_[address >> kPageShift];
    const std::uint32_t offset = address & kOffsetMask;
    // written_ grows only on the first write to an offset, so rewriting a byte leaves it
    // unchanged.
    if (!page.written.test(offset)) {
        page.written.set(offset);
        ++written_;
    }
    return page.bytes[offset];
}

void Flash::write(std::uint32_t address, const std::uint8_t* data, std::size_t size)
{
    // The address arithmetic is done in 64 bits, so address + size does not wrap at 2^32.
    std::uint64_t at = address;
    const std::uint64_t end = at + size;
    auto hint = pages_.end();
    while (at < end) {
        const auto number = static_cast<std::uint32_t>(at >> kPageShift);
        hint = pages_.try_emplace(hint, number);
        Page& page = hint->second;
        ++hint; // the next page, if already there, goes right after this one
        const auto first = static_cast<std::size_t>(at & kOffsetMask);
        // last is the exclusive end of this page's share. For address 0xFFE with size 5: first is
        // 0xFFE and last is 0x1000, so two bytes are written; then at is 0x1000, first is 0, and
        // last is 3.
        const auto last = static_cast<std::size_t>(std::min<std::uint64_t>(end - at + first, kPageSize));
        for (std::size_t offset = first; offset < last; ++offset) {
            if (!page.written.test(offset)) {
                page.written.set(offset);
                ++written_;
            }
            page.bytes[offset] = *data++;
        }
        at += last - first;
    }
}

bool Flash::contains(std::uint32_t address) const
{
    const auto page = pages_.find(address >> kPageShift);
    return page != pages_.end() && page->second.written.test(address & kOffsetMask);
}

std::uint8_t Flash::at(std::uint32_t address) const
{
    if (!contains(address)) {
        char text[64];
        std::snprintf(text, sizeof text, "flash address 0x%08X was never written", static_cast<unsigned>(address));
        throw std::out_of_range(text);
    }
    // at() cannot throw here, because contains() has already found the page.
    return pages_.at(address >> kPageShift).bytes[address & kOffsetMask];
}

std::size_t Flash::bytesAllocated() const
{
    // A map node holds the key and three links besides its value.
    return pages_.size() * (sizeof(Page) + sizeof(std::uint32_t) + 4 * sizeof(void*));
}

void Flash::forEachPiece(const PieceVisitor& visit) const
{
    for (const auto& [number, page] : pages_) {
        const std::uint32_t base = number << kPageShift;
        if (page.written.all()) {
            visit(base, page.bytes.data(), kPageSize);
            continue;
        }
        std::size_t offset = 0;
        // Skips unwritten offsets, then gathers the run of written ones; a run never crosses a
        // page boundary.
        while (offset < kPageSize) {
            while (offset < kPageSize && !page.written.test(offset))
                ++offset;
            const std::size_t start = offset;
            while (offset < kPageSize && page.written.test(offset))
                ++offset;
            if (offset > start)
                visit(base + static_cast<std::uint32_t>(start), page.bytes.data() + start, offset - start);
        }
    }
}

bool operator==(const Flash& a, const Flash& b)
{
    return a.written_ == b.written_ && a.pages_ == b.pages_;
}

void PrintTo(const Flash& flash, std::ostream* os)
{
    constexpr std::size_t kRunsShown = 6;
    std::uint64_t digest = 14695981039346656037ull; // FNV-1a over each byte with its address
    std::size_t runs = 0;
    // An all-ones next means no run is open yet, and no 32-bit address can equal it.
    std::uint64_t runStart = 0, next = ~std::uint64_t{0};
    std::string shown;
    auto closeRun = [&] {
        if (next == ~std::uint64_t{0})
            return;
        // Every run is counted, but only the first six are listed.
        if (++runs <= kRunsShown) {
            char text[48];
            std::snprintf(text, sizeof text, "%s0x%08llX+%llu", runs > 1 ? ", " : "",
                          static_cast<unsigned long long>(runStart),
                          static_cast<unsigned long long>(next - runStart));
            shown += text;
        }
    };
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        // A piece that starts where the last one ended extends the same run, so a run spanning
        // pages appears once.
        if (address != next) {
            closeRun();
            runStart = address;
        }
        next = std::uint64_t{address} + size;
        for (std::size_t i = 0; i < size; ++i) {
            // Each address is hashed together with its byte, so the same bytes at other addresses
            // give a different digest.
            digest = (digest ^ (address + i)) * 1099511628211ull;
            digest = (digest ^ bytes[i]) * 1099511628211ull;
        }
    });
    closeRun();
    char digestText[24];
    std::snprintf(digestText, sizeof digestText, "%016llX", static_cast<unsigned long long>(digest));
    *os << "flash of " << flash.size() << " bytes in " << runs << " runs (" << shown
        << (runs > kRunsShown ? ", ..." : "") << "), digest " << digestText;
}

} // namespace boxsim
