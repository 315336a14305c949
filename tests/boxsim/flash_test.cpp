// The box's flash on its own: which addresses count as written, what two
// flashes being equal means, how it walks its bytes, what it takes in memory
// and how a failed comparison reads.
#include "boxsim/flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using boxsim::Flash;

namespace {

// One call to Flash::write: bytes laid down starting at address, one after another.
struct Write {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
};

// Applies the writes in order, so a later write to the same address replaces an earlier one; the
// "OverwrittenToTheSame" case relies on this.
Flash written(const std::vector<Write>& writes)
{
    Flash flash;
    for (const Write& w : writes)
        flash.write(w.address, w.bytes.data(), w.bytes.size());
    return flash;
}

// Two write sequences and whether the flashes they produce must compare equal; label names the
// case.
struct Comparison {
    const char* label;
    std::vector<Write> a;
    std::vector<Write> b;
    bool equal;
};

// Lets gtest show a failing parameter by its label instead of dumping the vectors.
void PrintTo(const Comparison& c, std::ostream* os) { *os << c.label; }

class FlashEquality : public testing::TestWithParam<Comparison> {};

TEST_P(FlashEquality, MeansTheSameAddressesWrittenWithTheSameBytes)
{
    const Flash a = written(GetParam().a), b = written(GetParam().b);
    // Both orders and operator!= are checked, so equality has to be symmetric and != its exact
    // negation.
    EXPECT_EQ(a == b, GetParam().equal);
    EXPECT_EQ(b == a, GetParam().equal);
    EXPECT_EQ(a != b, !GetParam().equal);
}

// The name generator turns each label into the test name, so labels must stay unique and be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Flash, FlashEquality,
    testing::Values(
        Comparison{"BothEmpty", {}, {}, true},
        Comparison{"InAnotherOrder", {{0x10, {1}}, {0x5000, {2}}}, {{0x5000, {2}}, {0x10, {1}}}, true},
        Comparison{"OverwrittenToTheSame", {{0x10, {9, 9}}, {0x10, {1, 2}}}, {{0x10, {1, 2}}}, true},
        Comparison{"AcrossAPageInOneWriteOrTwo", {{0xFFE, {1, 2, 3, 4}}}, {{0xFFE, {1, 2}}, {0x1000, {3, 4}}}, true},
        Comparison{"ZeroWrittenOrNot", {{0x10, {0}}}, {}, false},
        Comparison{"ZeroWrittenBesideAnotherByte", {{0x10, {0, 7}}}, {{0x11, {7}}}, false},
        Comparison{"ErasedValueWrittenOrNot", {{0x10, {0xFF}}}, {}, false},
        Comparison{"AnotherByte", {{0x10, {1, 2}}}, {{0x10, {1, 3}}}, false},
        Comparison{"OneMoreAddress", {{0x10, {1, 2}}}, {{0x10, {1, 2, 0}}}, false},
        Comparison{"SameBytesElsewhere", {{0x10, {1}}}, {{0x1010, {1}}}, false}),
    [](const testing::TestParamInfo<Comparison>& info) { return std::string(info.param.label); });

TEST(Flash, TellsAWrittenByteFromOneNeverWrittenWhateverItsValue)
{
    // Each pair is (address, byte); a written 0x00 and a written 0xFF both count as present,
    // unlike an address never written.
    Flash flash{{0x100, 0x00}, {0x101, 0xFF}};
    EXPECT_EQ(flash.size(), 2u);
    EXPECT_TRUE(flash.contains(0x100));
    EXPECT_TRUE(flash.contains(0x101));
    EXPECT_FALSE(flash.contains(0x102));
    EXPECT_FALSE(flash.contains(0x0FF));
    EXPECT_EQ(flash.at(0x100), 0x00);
    EXPECT_EQ(flash.at(0x101), 0xFF);
    EXPECT_THROW(flash.at(0x102), std::out_of_range);
    EXPECT_EQ(flash.size(), 2u) << "reading writes nothing";

    flash[0x101] = 0x12; // an overwrite is not a new address
    EXPECT_EQ(flash.size(), 2u);
    EXPECT_EQ(flash.at(0x101), 0x12);
    // Reading through operator[] at an unwritten address creates it, so size goes from 2 to 3.
    EXPECT_EQ(flash[0x102], 0) << "a map's operator[]: a new address holds 0";
    EXPECT_EQ(flash.size(), 3u);
    EXPECT_FALSE(flash.empty());
    EXPECT_TRUE(Flash().empty());
}

TEST(Flash, WalksItsRunsInAddressOrderAcrossPagesUpToTheTopOfTheAddressSpace)
{
    Flash flash;
    const std::vector<std::uint8_t> top{1, 2, 3};
    // The three bytes end exactly at the top of the address space (0xFFFFFFFD + 3 = 2^32), so
    // walking them must not wrap.
    flash.write(0xFFFFFFFD, top.data(), top.size());
    std::vector<std::uint8_t> span(3 * Flash::kPageSize + 10);
    for (std::size_t i = 0; i < span.size(); ++i)
        span[i] = static_cast<std::uint8_t>(i * 13);
    // With the page size 0x1000 that the expected pieces assume, 12298 bytes from 0x1FFB split
    // into 5 bytes up to 0x2000, three full pages, and 5 bytes from 0x5000.
    flash.write(0x1FFB, span.data(), span.size()); // from the end of one page over three more
    flash[0] = 0xAA;
    // Address 1 stays unwritten, so 0 and 2 come back as two one-byte pieces.
    flash[2] = 0xBB;

    // (address, size) of each piece, with its bytes checked on the way.
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    // Each piece's bytes are checked against at(), so a piece must hold the stored values and not
    // just cover the right range.
    flash.forEachPiece([&](std::uint32_t address, const std::uint8_t* bytes, std::size_t size) {
        pieces.emplace_back(address, size);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(bytes[i], flash.at(address + static_cast<std::uint32_t>(i))) << address + i;
    });
    using Piece = std::pair<std::uint64_t, std::size_t>;
    EXPECT_EQ(pieces, (std::vector<Piece>{{0, 1},
                                          {2, 1},
                                          {0x1FFB, 5},
                                          {0x2000, Flash::kPageSize},
                                          {0x3000, Flash::kPageSize},
                                          {0x4000, Flash::kPageSize},
                                          {0x5000, 5},
                                          {0xFFFFFFFD, 3}}));
    EXPECT_EQ(flash.size(), 2 + span.size() + top.size());
}

// Memory follows the data written, not the span of addresses: a byte here
// and there costs a page each, a large image little more than itself.
TEST(Flash, TakesLittleMoreMemoryThanTheBytesWritten)
{
    Flash sparse{{0, 1}, {0x80000000, 2}, {0xFFFFFFFF, 3}};
    // Three lone bytes on three separate pages; the bound allows up to two pages per byte.
    EXPECT_LE(sparse.bytesAllocated(), 3 * 2 * Flash::kPageSize);

    constexpr std::size_t kImage = 1024 * 1024;
    const std::vector<std::uint8_t> packet(1009, 0x5A);
    Flash image;
    // 1009 does not divide a page, so writes straddle page boundaries; 1039 full packets cover
    // 1048351 bytes and the last write carries 225.
    for (std::size_t done = 0; done < kImage; done += packet.size())
        image.write(0x08000000 + static_cast<std::uint32_t>(done), packet.data(),
                    std::min(packet.size(), kImage - done));
    EXPECT_EQ(image.size(), kImage);
    // Allows up to 25% overhead above the 1 MiB written.
    EXPECT_LE(image.bytesAllocated(), kImage * 5 / 4);
}

std::string printed(const Flash& flash)
{
    std::ostringstream os;
    PrintTo(flash, &os);
    return os.str();
}

TEST(Flash, PrintsAFewLinesThatTellTwoLargeFlashesApart)
{
    // 4 MiB of image plus the byte at 0x10 gives 4194305 bytes in two runs, far apart.
    std::vector<std::uint8_t> data(4 * 1024 * 1024, 0x11);
    Flash a;
    a.write(0x08000000, data.data(), data.size());
    a[0x10] = 1;
    Flash b = a;
    // This address lies inside the image, so b has the same runs and only one byte differs; the
    // printout must still tell them apart.
    b[0x08123456] = 0x22;
    const std::string text = printed(a);
    EXPECT_LT(text.size(), 300u) << text;
    EXPECT_NE(text.find("4194305 bytes in 2 runs"), std::string::npos) << text;
    EXPECT_NE(text.find("0x00000010+1, 0x08000000+4194304"), std::string::npos) << text;
    EXPECT_NE(printed(b), text) << "same shape, another byte";
    // A copy prints the same text.
    EXPECT_EQ(printed(Flash(a)), text);
}

} // namespace
