// The dumps of the programmed memory: Intel HEX (checked by hand and against
// srec_cat from Debian's srecord) and one binary file per segment.
#include "box_host.h"

#include "boxsim/box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using boxsim::Box;
using boxsim::Flash;
using simbus::InterfaceClass;

namespace {

// Bytes go to consecutive addresses; the uint32_t sum wraps past 0xFFFFFFFF back to 0.
void place(Flash& flash, std::uint32_t address, const Bytes& data)
{
    for (std::size_t i = 0; i < data.size(); ++i)
        flash[address + static_cast<std::uint32_t>(i)] = data[i];
}

TEST(BoxDump, IntelHexOfASmallImageIsExactlyTheseRecords)
{
    // Even an empty flash gets the end-of-file record.
    EXPECT_EQ(boxsim::intelHexOf({}), ":00000001FF\n");
    const Flash flash{{0x0010, 0x01}, {0x0011, 0x02}, {0x0012, 0x03}, {0x00012345, 0xAA}, {0xFFFFFFFF, 0x5A}};
    // The three bytes at 0x10 need no type 04 record because the upper half starts at 0, while
    // 0x12345 and 0xFFFFFFFF each need one first. Checksum of the first record:
    // 03+00+10+00+01+02+03 = 0x19, and 0x100 - 0x19 = 0xE7.
    EXPECT_EQ(boxsim::intelHexOf(flash), ":03001000010203E7\n"
                                         ":020000040001F9\n"
                                         ":01234500AAED\n"
                                         ":02000004FFFFFC\n"
                                         ":01FFFF005AA7\n"
                                         ":00000001FF\n");
}

// (type, offset, data length) of each record.
std::vector<std::tuple<int, unsigned, unsigned>> recordShapes(const std::string& hex)
{
    std::vector<std::tuple<int, unsigned, unsigned>> shapes;
    std::istringstream lines(hex);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line[0], ':') << line;
        // The fields sit at fixed places: length in characters 1 and 2, offset in 3 to 6, type in
        // 7 and 8.
        const unsigned length = std::stoul(line.substr(1, 2), nullptr, 16);
        const unsigned offset = std::stoul(line.substr(3, 4), nullptr, 16);
        const int type = std::stoi(line.substr(7, 2), nullptr, 16);
        // A record line holds 11 characters (colon, length, offset, type, checksum) plus two for
        // each data byte.
        EXPECT_EQ(line.size(), 11 + 2 * length) << line;
        shapes.emplace_back(type, offset, length);
    }
    return shapes;
}

TEST(BoxDump, IntelHexRecordsHoldAtMost32BytesAndNeverCrossA64KiBPage)
{
    Flash flash;
    // Of the 70 bytes from 0xFFF0, the first 16 reach the page end; the page at 0x10000 then takes
    // 32 and 22.
    place(flash, 0xFFF0, pattern(16 + 32 + 22));
    place(flash, 0x20000 - 3, pattern(3)); // its own page, another upper half
    using Shape = std::tuple<int, unsigned, unsigned>;
    // 0x1FFFD shares upper half 1 with the run at 0x10000, so no second type 04 record comes
    // before it; the gap alone starts its record.
    EXPECT_EQ(recordShapes(boxsim::intelHexOf(flash)),
              (std::vector<Shape>{Shape{0, 0xFFF0, 16}, Shape{4, 0, 2}, Shape{0, 0x0000, 32}, Shape{0, 0x0020, 22},
                                  Shape{0, 0xFFFD, 3}, Shape{1, 0, 0}}));
}

// srec_cat's own reading of an Intel HEX file, as address -> byte: its
// "ascii_hex" output marks addresses with "$A<hex>," and lists bytes as hex pairs.
Flash readWithSrecCat(const std::string& hexPath, const std::string& workFolder)
{
    const std::string out = workFolder + "/srec.txt";
    // The paths are single-quoted for the shell, and stderr is folded into the same stream so a
    // failure shows with the command.
    const std::string command =
        std::string(SREC_CAT_PATH) + " '" + hexPath + "' -intel -o '" + out + "' -ascii_hex 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Flash flash;
    std::uint64_t address = 0;
    std::istringstream tokens(readWholeFile(out));
    std::string token;
    while (tokens >> token) {
        // STX and ETX frame the data.
        token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '\x02' || c == '\x03'; }),
                    token.end());
        if (token.empty())
            continue;
        if (token.rfind("$A", 0) == 0) {
            // The hex digits between "$A" and the comma become the address that the following byte
            // tokens count up from.
            address = std::stoull(token.substr(2, token.find(',') - 2), nullptr, 16);
        } else if (token.rfind("$S", 0) == 0) {
            continue; // checksum
        } else {
            EXPECT_EQ(token.size(), 2u) << token;
            // The address is 64-bit, so counting past 0xFFFFFFFF does not wrap before the cast.
            flash[static_cast<std::uint32_t>(address++)] = static_cast<std::uint8_t>(std::stoul(token, nullptr, 16));
        }
    }
    return flash;
}

TEST(BoxDump, IntelHexOfWhatAnUpdateWroteReadsBackThroughSrecCatAsTheFlash)
{
    TempBus bus;
    Box box(testConfig(bus.path()));
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);
    struct Piece {
        std::uint32_t address;
        std::size_t size;
    };
    // Page crossings, lone bytes, the top of the address space, an overwrite.
    const Piece pieces[] = {{0x0000FFE0, 1000}, {0x00010100, 900}, {0x00020000, 1}, {0x0003FFFF, 2},
                            {0x12340005, 1009}, {0x123403F0, 64}, {0xFFFFFF00, 256}, {0x00010000, 7}};
    // Later pieces win where pieces overlap: the piece at 0x10000 rewrites 7 bytes of the first
    // piece, and the piece at 0x123403F0 rewrites the last 6 bytes of the one at 0x12340005.
    Flash expected;
    // Each packet gets the next sequence number, starting from 0, and its own pattern seed.
    std::uint8_t sequence = 0;
    unsigned seed = 10;
    for (const Piece& piece : pieces) {
        const Bytes data = pattern(piece.size, seed++);
        expectAccepted(host, packet(piece.address, sequence++, data));
        place(expected, piece.address, data);
    }
    ASSERT_EQ(box.flash(), expected);

    TempBus work; // a scratch folder
    const std::string hexPath = work.path() + "/dump.hex";
    boxsim::writeIntelHex(box.flash(), hexPath);
    // The file on disk must match the text built from the expected map, byte for byte.
    EXPECT_EQ(readWholeFile(hexPath), boxsim::intelHexOf(expected));
    EXPECT_EQ(readWithSrecCat(hexPath, work.path()), expected);
}

std::vector<std::string> fileNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The names are sorted because directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

// What the dumps hold, worked out here from an address -> byte map the
// simplest way: a record ends after 32 bytes, before a gap and at the end of
// a 64 KiB page; a type 04 record goes before any record whose upper address
// half differs from the last one's.
using Reference = std::map<std::uint32_t, std::uint8_t>;

std::string hexRecord(unsigned type, unsigned offset, const std::vector<std::uint8_t>& data)
{
    // The length, the offset's high and low bytes, and the type are summed along with the data.
    std::vector<unsigned> bytes{static_cast<unsigned>(data.size()), offset >> 8, offset & 0xFF, type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char pair[3];
    for (unsigned b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
        sum += b;
    }
    // The checksum is the two's complement of the sum's low byte: a sum of 0x119 gives 0xE7. The
    // outer % 256 turns a low byte of 0 into "00" rather than 256.
    std::snprintf(pair, sizeof pair, "%02X", (256 - sum % 256) % 256);
    return line + pair + "\n";
}

std::string referenceHex(const Reference& memory)
{
    std::string hex;
    // upper starts at 0, so records in the lowest 64 KiB get no type 04 record, matching the first
    // test.
    unsigned upper = 0;
    std::vector<std::uint8_t> record;
    // recordStart is 64-bit, so recordStart + record.size() cannot wrap at the top of the address
    // space.
    std::uint64_t recordStart = 0;
    auto flush = [&] {
        if (record.empty())
            return;
        if (recordStart >> 16 != upper) {
            upper = static_cast<unsigned>(recordStart >> 16);
            hex += hexRecord(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        hex += hexRecord(0, recordStart & 0xFFFF, record);
        record.clear();
    };
    for (const auto& [address, byte] : memory) {
        // A record ends at a gap, after 32 bytes, or at a 64 KiB boundary. Bytes at 0xFFFE, 0xFFFF
        // and 0x10000 give two records, and the second follows a type 04 record for upper half 1.
        if (!record.empty() && (address != recordStart + record.size() || record.size() == 32 || (address & 0xFFFF) == 0))
            flush();
        if (record.empty())
            recordStart = address;
        record.push_back(byte);
    }
    flush();
    return hex + ":00000001FF\n";
}

// Runs of consecutive addresses: first address -> bytes.
std::map<std::uint32_t, std::string> referenceRuns(const Reference& memory)
{
    std::map<std::uint32_t, std::string> runs;
    // next starts above any 32-bit address, so the first byte always opens a new run.
    std::uint64_t next = ~std::uint64_t{0};
    std::uint32_t start = 0;
    for (const auto& [address, byte] : memory) {
        if (address != next)
            start = address;
        runs[start] += static_cast<char>(byte);
        // next is widened so that the byte at 0xFFFFFFFF gives 0x100000000 and not 0, and no run
        // continues at address 0.
        next = std::uint64_t{address} + 1;
    }
    return runs;
}

// Sparse bytes, runs across the flash's own pages and across 64 KiB pages,
// the bottom and the top of the address space, bytes written twice, and the
// values an unwritten byte might be mistaken for.
TEST(BoxDump, HexAndBinaryDumpsHoldExactlyWhatWasWritten)
{
    struct Piece {
        std::uint32_t address;
        std::size_t size;
    };
    const Piece pieces[] = {{0x00000000, 5},    {0x00000FF0, 40},   {0x0000FFF0, 0x2345}, {0x00010100, 3},
                            {0x00001000, 9},    {0x00020000, 1},    {0x12345FFF, 2},      {0x7FFFFFFF, 1},
                            {0xFFFFF000, 4096}, {0xFFFFFFF0, 16},   {0x00000003, 4},      {0x0000FFEE, 2},
                            {0xABCDEF00, 1},    {0xABCDEF02, 1},    {0x00030000, 32},     {0x00030020, 33}};
    Flash flash;
    Reference reference;
    unsigned seed = 40;
    for (const Piece& piece : pieces) {
        Bytes data = pattern(piece.size, seed++);
        if (piece.size > 2) {
            // Bytes 0x00 and 0xFF are forced into every piece longer than two, so written bytes
            // with those values must still show up in the dumps.
            data[0] = 0x00;
            data[1] = 0xFF;
        }
        flash.write(piece.address, data.data(), data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            reference[piece.address + static_cast<std::uint32_t>(i)] = data[i];
    }
    // Equal sizes show the flash keeps one entry per distinct address, with overlapping writes
    // counted once.
    ASSERT_EQ(flash.size(), reference.size());

    const std::string expected = referenceHex(reference);
    EXPECT_EQ(boxsim::intelHexOf(flash), expected);
    TempBus work;
    boxsim::writeIntelHex(flash, work.file("dump.hex"));
    EXPECT_EQ(readWholeFile(work.file("dump.hex")), expected);

    const std::map<std::uint32_t, std::string> runs = referenceRuns(reference);
    const std::vector<boxsim::Segment> segments = boxsim::segmentsOf(flash);
    // Each run of consecutive addresses must become exactly one segment, in address order.
    ASSERT_EQ(segments.size(), runs.size());
    auto run = runs.begin();
    for (const boxsim::Segment& segment : segments) {
        EXPECT_EQ(segment.address, run->first);
        EXPECT_EQ(std::string(segment.bytes.begin(), segment.bytes.end()), run->second);
        ++run;
    }
    const std::string folder = work.file("bin");
    boxsim::writeBinarySegments(flash, folder);
    std::vector<std::string> names;
    for (const auto& [address, bytes] : runs) {
        // File names come from segmentFileName; the next test shows 0x1F000 becoming
        // "0001F000.bin".
        names.push_back(boxsim::segmentFileName(address));
        EXPECT_EQ(readWholeFile(folder + "/" + names.back()), bytes) << names.back();
    }
    // The folder must hold no files other than one per run.
    EXPECT_EQ(fileNames(folder), names);
}

TEST(BoxDump, IntelHexFileThatCannotBeWrittenThrows)
{
    // Writing into a folder that does not exist must throw rather than fail silently.
    EXPECT_THROW(boxsim::writeIntelHex({}, "/nonexistent-folder/dump.hex"), std::runtime_error);
}

TEST(BoxDump, BinarySegmentsAreOneFilePerRunNamedByItsAddress)
{
    TempBus work;
    const std::string folder = work.path() + "/a/dump"; // made when missing
    Flash flash;
    const Bytes low = pattern(3, 1), mid = pattern(1500, 2);
    place(flash, 0x10, low);
    place(flash, 0x0001F000, mid);
    flash[0xFFFFFFFF] = 0x77;
    boxsim::writeBinarySegments(flash, folder);
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"00000010.bin", "0001F000.bin", "FFFFFFFF.bin"}));
    EXPECT_EQ(readWholeFile(folder + "/00000010.bin"), std::string(low.begin(), low.end()));
    EXPECT_EQ(readWholeFile(folder + "/0001F000.bin"), std::string(mid.begin(), mid.end()));
    EXPECT_EQ(readWholeFile(folder + "/FFFFFFFF.bin"), "\x77");

    // A later dump into the same folder replaces the segment files and leaves others.
    std::ofstream(folder + "/notes.txt") << "kept";
    // After this second dump, the old 0001F000.bin is gone even though no new file has that name,
    // while notes.txt stays.
    boxsim::writeBinarySegments(Flash{{0x0001F001, 0x42}}, folder);
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"0001F001.bin", "notes.txt"}));
    EXPECT_EQ(readWholeFile(folder + "/0001F001.bin"), "\x42");
}

TEST(BoxDump, SegmentsSplitAtEveryGap)
{
    // A gap of one address is enough to split a run: 1 and 2, then 4. The top run ends at
    // 0xFFFFFFFF and does not wrap to join address 1.
    const Flash flash{{1, 0xA}, {2, 0xB}, {4, 0xC}, {0xFFFFFFFE, 0xD}, {0xFFFFFFFF, 0xE}};
    const std::vector<boxsim::Segment> segments = boxsim::segmentsOf(flash);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].address, 1u);
    EXPECT_EQ(segments[0].bytes, (Bytes{0xA, 0xB}));
    EXPECT_EQ(segments[1].address, 4u);
    EXPECT_EQ(segments[1].bytes, (Bytes{0xC}));
    EXPECT_EQ(segments[2].address, 0xFFFFFFFEu);
    EXPECT_EQ(segments[2].bytes, (Bytes{0xD, 0xE}));
    EXPECT_TRUE(boxsim::segmentsOf({}).empty());
}

} // namespace
