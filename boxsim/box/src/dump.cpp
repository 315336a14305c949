// The programmed memory as files: Intel HEX, and one binary file per segment.
#include "boxsim/box.h"
#include "boxsim/file_replacement.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace boxsim {

namespace {

constexpr std::size_t kHexRecordData = 32;

void appendHexByte(std::string& out, unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

void appendRecord(std::string& out, unsigned offset, unsigned type, const std::uint8_t* data, std::size_t size)
{
    unsigned sum = static_cast<unsigned>(size) + (offset >> 8) + (offset & 0xFF) + type;
    out += ':';
    appendHexByte(out, static_cast<unsigned>(size));
    appendHexByte(out, offset >> 8);
    appendHexByte(out, offset & 0xFF);
    appendHexByte(out, type);
    for (std::size_t i = 0; i < size; ++i) {
        appendHexByte(out, data[i]);
        sum += data[i];
    }
    appendHexByte(out, (0x100 - (sum & 0xFF)) & 0xFF);
    out += '\n';
}

// A name that segmentFileName could have made.
bool isSegmentFileName(const std::string& name)
{
    if (name.size() != 12 || name.compare(8, 4, ".bin") != 0)
        return false;
    return std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

} // namespace

std::vector<Segment> segmentsOf(const Flash& flash)
{
    std::vector<Segment> segments;
    std::uint64_t next = kAddressSpaceEnd + 1; // no address follows on from this
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        if (address != next)
            segments.push_back({address, {}});
        segments.back().bytes.insert(segments.back().bytes.end(), bytes, bytes + size);
        next = std::uint64_t{address} + size;
    });
    return segments;
}

namespace {

// Intel HEX text of the flash, handed to `sink` in chunks of about 64 KiB, so
// that a large dump needs no copy of its whole text. A record starts where a
// run starts and ends after 32 bytes, at the end of a 64 KiB page, or where
// the run ends.
void emitIntelHex(const Flash& flash, const std::function<void(const std::string&)>& sink)
{
    constexpr std::size_t kChunk = 64 * 1024;
    std::string out;
    unsigned upper = 0; // what a reader assumes before any type 04 record
    std::uint8_t record[kHexRecordData];
    std::size_t held = 0;
    std::uint32_t recordAddress = 0;
    const auto endRecord = [&] {
        if (held == 0)
            return;
        if ((recordAddress >> 16) != upper) {
            upper = recordAddress >> 16;
            const std::uint8_t high[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            appendRecord(out, 0, 0x04, high, 2);
        }
        appendRecord(out, recordAddress & 0xFFFF, 0x00, record, held);
        held = 0;
        if (out.size() >= kChunk) {
            sink(out);
            out.clear();
        }
    };
    std::uint64_t next = kAddressSpaceEnd + 1;
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        if (address != next)
            endRecord();
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t at = address + static_cast<std::uint32_t>(i);
            if (held == 0)
                recordAddress = at;
            record[held++] = bytes[i];
            // A record's 16-bit offset cannot run past the end of its 64 KiB page.
            if (held == kHexRecordData || (at & 0xFFFF) == 0xFFFF)
                endRecord();
        }
        next = std::uint64_t{address} + size;
    });
    endRecord();
    out += ":00000001FF\n";
    sink(out);
}

} // namespace

std::string intelHexOf(const Flash& flash)
{
    std::string text;
    emitIntelHex(flash, [&](const std::string& chunk) { text += chunk; });
    return text;
}

void writeIntelHex(const Flash& flash, const std::string& path)
{
    FileReplacement file(path);
    emitIntelHex(flash, [&](const std::string& chunk) { file.write(chunk.data(), chunk.size()); });
    file.commit();
}

void checkIntelHexTarget(const std::string& path)
{
    checkReplaceable(path);
}

std::string segmentFileName(std::uint32_t address)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", static_cast<unsigned>(address));
    return name;
}

namespace {

void makeFolder(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder))
        throw std::runtime_error("cannot make the folder " + folder + (error ? ": " + error.message() : ""));
}

} // namespace

void writeBinarySegments(const Flash& flash, const std::string& folder)
{
    namespace fs = std::filesystem;
    makeFolder(folder);
    std::error_code error;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (isSegmentFileName(entry.path().filename().string()))
            stale.push_back(entry.path());
    if (error)
        throw std::runtime_error("cannot list " + folder + ": " + error.message());
    for (const fs::path& path : stale)
        if (!fs::remove(path, error) && error)
            throw std::runtime_error("cannot remove " + path.string() + ": " + error.message());
    // Each segment goes straight from the flash into its file.
    std::optional<FileReplacement> file;
    std::uint64_t next = kAddressSpaceEnd + 1;
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        if (address != next) {
            if (file)
                file->commit();
            file.emplace((fs::path(folder) / segmentFileName(address)).string());
        }
        file->write(bytes, size);
        next = std::uint64_t{address} + size;
    });
    if (file)
        file->commit();
}

void checkBinarySegmentsFolder(const std::string& folder)
{
    makeFolder(folder);
    checkReplaceable((std::filesystem::path(folder) / segmentFileName(0)).string());
}

} // namespace boxsim
