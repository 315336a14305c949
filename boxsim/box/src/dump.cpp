// The programmed memory as files: Intel HEX, and one binary file per segment.
#include "boxsim/box.h"
#include "filewrite/file_replacement.h"
#include "filewrite/own_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    filewrite::FileReplacement file(path);
    emitIntelHex(flash, [&](const std::string& chunk) { file.write(chunk.data(), chunk.size()); });
    file.commit();
}

void checkIntelHexTarget(const std::string& path)
{
    filewrite::checkReplaceable(path);
}

std::string segmentFileName(std::uint32_t address)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", static_cast<unsigned>(address));
    return name;
}

namespace {

// The names of segment files in the open folder `folder`.
std::vector<std::string> segmentFilesIn(int folder, const std::string& shown)
{
    // A descriptor of its own: the listing moves its offset.
    filewrite::UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listed ? ::fdopendir(listed.get()) : nullptr;
    if (dir == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot list " + shown);
    listed.release(); // closed with dir
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (isSegmentFileName(entry->d_name))
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot list " + shown);
    return names;
}

std::string inFolder(const std::string& folder, const std::string& name)
{
    return (std::filesystem::path(folder) / name).string();
}

} // namespace

void writeBinarySegments(const Flash& flash, const std::string& folder)
{
    // Everything below happens in this folder, never again looked up by name.
    const filewrite::UniqueFd fd = filewrite::openOwnFolder(folder);
    for (const std::string& name : segmentFilesIn(fd.get(), folder))
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot remove " + inFolder(folder, name));
    // Each segment goes straight from the flash into its file.
    std::optional<filewrite::FileReplacement> file;
    std::uint64_t next = kAddressSpaceEnd + 1;
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        if (address != next) {
            if (file)
                file->commit();
            const std::string name = segmentFileName(address);
            file.emplace(fd.get(), name, inFolder(folder, name));
        }
        file->write(bytes, size);
        next = std::uint64_t{address} + size;
    });
    if (file)
        file->commit();
}

void checkBinarySegmentsFolder(const std::string& folder)
{
    const filewrite::UniqueFd fd = filewrite::openOwnFolder(folder);
    const std::string name = segmentFileName(0);
    filewrite::checkReplaceable(fd.get(), name, inFolder(folder, name));
}

} // namespace boxsim
