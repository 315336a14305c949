// The programmed memory as files: Intel HEX, and one binary file per segment.
#include "boxsim/box.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Written beside the target and renamed over it, so a reader never sees half a dump.
void writeFileAtomically(const std::string& path, const char* data, std::size_t size)
{
    const std::string temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            throw std::runtime_error("boxsim: cannot create " + temporary);
        file.write(data, static_cast<std::streamsize>(size));
        file.close();
        if (!file)
            throw std::runtime_error("boxsim: cannot write " + temporary);
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw std::runtime_error("boxsim: cannot write " + path);
    }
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
    for (const auto& [address, byte] : flash) {
        if (address != next)
            segments.push_back({address, {}});
        segments.back().bytes.push_back(byte);
        next = std::uint64_t{address} + 1;
    }
    return segments;
}

std::string intelHexOf(const Flash& flash)
{
    std::string out;
    unsigned upper = 0; // what a reader assumes before any type 04 record
    for (const Segment& segment : segmentsOf(flash)) {
        std::size_t done = 0;
        while (done < segment.bytes.size()) {
            const std::uint32_t address = segment.address + static_cast<std::uint32_t>(done);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                const std::uint8_t high[2] = {static_cast<std::uint8_t>(upper >> 8),
                                              static_cast<std::uint8_t>(upper)};
                appendRecord(out, 0, 0x04, high, 2);
            }
            // A record's 16-bit offset cannot run past the end of its 64 KiB page.
            const std::size_t toPageEnd = 0x10000 - (address & 0xFFFF);
            const std::size_t count = std::min({kHexRecordData, segment.bytes.size() - done, toPageEnd});
            appendRecord(out, address & 0xFFFF, 0x00, segment.bytes.data() + done, count);
            done += count;
        }
    }
    out += ":00000001FF\n";
    return out;
}

void writeIntelHex(const Flash& flash, const std::string& path)
{
    const std::string text = intelHexOf(flash);
    writeFileAtomically(path, text.data(), text.size());
}

std::string segmentFileName(std::uint32_t address)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", static_cast<unsigned>(address));
    return name;
}

void writeBinarySegments(const Flash& flash, const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder))
        throw std::runtime_error("boxsim: cannot make the folder " + folder);
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (isSegmentFileName(entry.path().filename().string()))
            stale.push_back(entry.path());
    if (error)
        throw std::runtime_error("boxsim: cannot list " + folder);
    for (const fs::path& path : stale)
        if (!fs::remove(path, error) && error)
            throw std::runtime_error("boxsim: cannot remove " + path.string());
    for (const Segment& segment : segmentsOf(flash))
        writeFileAtomically((fs::path(folder) / segmentFileName(segment.address)).string(),
                            reinterpret_cast<const char*>(segment.bytes.data()), segment.bytes.size());
}

} // namespace boxsim
