// The data the reader delivers equals what an independent tool (srec_cat from
// Debian's srecord) makes of the same image.
#include "hexfile/intel_hex_reader.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The same seed always gives the same bytes, so a failing image can be rebuilt. Each byte is the
// low 8 bits of one mt19937 draw.
std::string randomBytes(size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

void runSrecCat(const std::string& arguments)
{
    // SREC_CAT_PATH names the tool's executable. Standard error is merged into standard output so
    // that the tool's messages appear next to the failing command.
    const std::string command = std::string(SREC_CAT_PATH) + " " + arguments + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct ReadImage {
    int result = -1;
    std::string stdoutText;
    std::map<std::uint32_t, std::uint8_t> bytes; // address -> byte, every delivered byte
    // Counts delivered bytes whose address was already filled. emplace keeps the first byte in
    // that case, so any overlap also shows up as a difference in content.
    int overlaps = 0;
};

int collect(void* user, std::uint32_t address, int length, const std::uint8_t* data)
{
    auto* image = static_cast<ReadImage*>(user);
    for (int i = 0; i < length; ++i)
        if (!image->bytes.emplace(address + static_cast<std::uint32_t>(i), data[i]).second)
            ++image->overlaps;
    // Returning 0 lets the reader go through the whole file.
    return 0;
}

ReadImage readWithReader(const std::string& path)
{
    ReadImage image;
    IntelHexReader reader(path.c_str());
    reader.callback = &collect;
    reader.userData = &image;
    testing::internal::CaptureStdout();
    image.result = reader.run();
    std::fflush(stdout);
    image.stdoutText = testing::internal::GetCapturedStdout();
    return image;
}

// The reader's bytes laid out from `base`, holes as zero (as srec_cat's binary output has them).
std::string asBinaryFrom(const ReadImage& image, std::uint32_t base)
{
    std::string binary;
    for (const auto& [address, byte] : image.bytes) {
        // The map iterates addresses in ascending order, so resize only ever extends the buffer,
        // and skipped offsets stay zero. For example, address base + 5 grows an empty buffer to 6
        // bytes.
        const size_t at = address - base;
        if (binary.size() <= at)
            binary.resize(at + 1, '\0');
        binary[at] = static_cast<char>(byte);
    }
    return binary;
}

struct Image {
    const char* name;
    const char* formatOptions;     // how srec_cat writes the image
    std::uint32_t firstAddress;    // of the first region
    std::uint32_t secondAddress;   // of the second region, after a hole
    const char* startMessage;      // what the start record makes the reader print
};

void PrintTo(const Image& im, std::ostream* os) { *os << im.name; }

class SrecCatImage : public ::testing::TestWithParam<Image> {};

TEST_P(SrecCatImage, ReaderDeliversWhatSrecCatConvertsTo)
{
    const Image& im = GetParam();
    TempDir dir;
    // 150000 bytes (0x249F0) span more than two 64 KiB blocks, so srec_cat must write base-address
    // records in the middle of the region.
    const std::string first = dir.write("first.bin", randomBytes(150000, 1));
    const std::string second = dir.write("second.bin", randomBytes(4099, 2));
    const std::string hex = dir.path() + "/image.hex";
    const std::string back = dir.path() + "/back.bin";

    char arguments[1024];
    std::snprintf(arguments, sizeof arguments,
                  "'%s' -binary -offset 0x%X '%s' -binary -offset 0x%X -o '%s' -intel %s",
                  first.c_str(), im.firstAddress, second.c_str(), im.secondAddress, hex.c_str(),
                  im.formatOptions);
    // Writes both binaries at their offsets into one Intel HEX file, using the case's format
    // options.
    runSrecCat(arguments);
    std::snprintf(arguments, sizeof arguments, "'%s' -intel -offset -0x%X -o '%s' -binary",
                  hex.c_str(), im.firstAddress, back.c_str());
    // Converts the HEX back into binary, shifted down by firstAddress, so offset 0 matches the
    // reader's first byte.
    runSrecCat(arguments);

    const ReadImage image = readWithReader(hex);
    ASSERT_EQ(image.result, 0);
    EXPECT_EQ(image.overlaps, 0);
    EXPECT_EQ(image.stdoutText, im.startMessage);
    ASSERT_FALSE(image.bytes.empty());
    // The lowest address and the byte count together show that no byte was lost, added or moved
    // out of place.
    EXPECT_EQ(image.bytes.begin()->first, im.firstAddress);
    EXPECT_EQ(image.bytes.size(), 150000u + 4099u);
    const std::string expected = readWholeFile(back);
    const std::string delivered = asBinaryFrom(image, im.firstAddress);
    ASSERT_EQ(delivered.size(), expected.size());
    EXPECT_TRUE(delivered == expected) << "delivered bytes differ from srec_cat's conversion";
}

// Both second regions start past the end of the first one, leaving a hole: 0x08000000 + 0x249F0 =
// 0x080249F0 is below 0x08030001, and 0x1F000 + 0x249F0 = 0x439F0 is below 0x60000. The segment
// start address 0x12345 prints as 74565.
const Image kImages[] = {
    {"ExtendedLinearWithStartLinear", "-execution-start-address=0x08000123", 0x08000000, 0x08030001,
     "Program Start Address: 134218019 (0x8000123).\n"},
    {"ExtendedSegmentWithStartSegment", "--address-length=3 -execution-start-address=0x12345",
     0x1F000, 0x60000, "Program Entry Point: 74565 (0x12345).\n"},
};

INSTANTIATE_TEST_SUITE_P(Tool, SrecCatImage, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
