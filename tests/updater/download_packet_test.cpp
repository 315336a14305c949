/*
 * Checks download::buildPacket byte for byte: an 11-byte header with the address and the data
 * length big-endian and then the sequence number, followed by the data.
 */
#include "download_packet.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<std::uint8_t> packet(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                 std::uint8_t sequence)
{
    // Four bytes of 0xEE beyond the largest packet show a write past its end; only the first of
    // them is checked.
    std::vector<std::uint8_t> out(download::kMaxPacket + 4, 0xEE);
    const std::size_t size = download::buildPacket(out.data(), address, data.size(), sequence, data.data());
    EXPECT_EQ(out[download::kMaxPacket], 0xEE) << "wrote past the largest packet";
    out.resize(size);
    return out;
}

TEST(DownloadPacket, OneByteAt0x100)
{
    EXPECT_EQ(packet(0x100, {0xA5}, 7),
              (std::vector<std::uint8_t>{0x31, 0x03, 0x80, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01,
                                         0x07, 0xA5}));
}

TEST(DownloadPacket, HeaderFieldsAreBigEndian)
{
    std::vector<std::uint8_t> data(255);
    std::iota(data.begin(), data.end(), 0);
    const auto p = packet(0x08123456, data, 0xFF);
    ASSERT_EQ(p.size(), 266u);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 11),
              (std::vector<std::uint8_t>{0x31, 0x03, 0x80, 0x01, 0x08, 0x12, 0x34, 0x56, 0x00, 0xFF,
                                         0xFF}));
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 11, p.end()), data);
}

TEST(DownloadPacket, LargestPacketFits)
{
    const std::vector<std::uint8_t> data(download::kMaxData, 0x5A);
    const auto p = packet(0xFFFFFC00, data, 0);
    // 1020 is the 11 header bytes plus 1009 data bytes, and the length field in bytes 8 and 9
    // holds 0x03F1, which is 1009.
    ASSERT_EQ(p.size(), 1020u);
    EXPECT_EQ(p[8], 0x03);
    EXPECT_EQ(p[9], 0xF1); // 1009
}

} // namespace
