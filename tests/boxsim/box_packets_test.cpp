// Download packets in boot-loader mode: what lands in flash, what is refused
// and with which error, the edges that still pass, and the sequence number.
#include "box_host.h"

#include "boxsim/box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using boxsim::Box;
using boxsim::Flash;
using simbus::InterfaceClass;

namespace {

// Builds the expected flash map byte by byte; a later call overwrites bytes already placed, the
// same way the box treats a later packet.
void place(Flash& flash, std::uint32_t address, const Bytes& data)
{
    for (std::size_t i = 0; i < data.size(); ++i)
        flash[address + static_cast<std::uint32_t>(i)] = data[i];
}

TEST(BoxPackets, AcceptedPacketsLandInFlashAndLaterOnesOverwrite)
{
    TempBus bus;
    Box box(testConfig(bus.path()));
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);

    // Pattern seeds keep the three payloads distinct, so misplaced bytes show up in the
    // comparison.
    const Bytes first = pattern(16, 1);
    const Bytes over = {0xEE, 0xEE, 0xEE, 0xEE};
    const Bytes full = pattern(boxsim::kMaxPacketData, 2);
    expectAccepted(host, packet(0x1000, 0, first));
    // Placed at 0x1008, these four bytes overwrite bytes 8 to 11 of the first 16-byte write.
    expectAccepted(host, packet(0x1008, 1, over));
    // A packet of the largest size; the log confirms n=1009.
    expectAccepted(host, packet(0x20000, 2, full));

    Flash expected;
    place(expected, 0x1000, first);
    place(expected, 0x1008, over);
    place(expected, 0x20000, full);
    EXPECT_EQ(box.flash(), expected);
    const boxsim::Status status = box.status();
    EXPECT_EQ(status.counts.packetsAccepted, 3u);
    EXPECT_EQ(status.counts.packetsRefused, 0u);
    // Three accepted packets advance the expected sequence from 0 to 3.
    EXPECT_EQ(status.expectedSequence, 3);
    const std::vector<std::string> log = box.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"packet seq=0 addr=0x00001000 n=16", "packet seq=1 addr=0x00001008 n=4",
                                        "packet seq=2 addr=0x00020000 n=1009"}));
}

// --- refusals ----------------------------------------------------------------

constexpr std::uint32_t kWindowStart = 0x1000;
// The window end is exclusive and 64-bit, matching the type of flashEnd.
constexpr std::uint64_t kWindowEnd = 0x9000;

struct RefusalCase {
    const char* label;
    bool window; // the box has the flash window [kWindowStart, kWindowEnd)
    // A function rather than the bytes, so each case builds its message when the test runs.
    std::function<Bytes()> message;
    std::uint32_t error;
    // Each refusal names its reason in the log, so the test can check which check refused the
    // packet.
    const char* why; // in the log's refusal, so each check is seen to be the one that refused
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

// Takes the message by value and returns a copy with the byte at index at replaced.
Bytes withByte(Bytes message, std::size_t at, std::uint8_t value)
{
    message[at] = value;
    return message;
}

class PacketRefusal : public testing::TestWithParam<RefusalCase> {};

// Every refusal case runs on a fresh box in boot-loader mode, expecting sequence 0.
TEST_P(PacketRefusal, IsAnsweredWithItsErrorWritesNothingAndKeepsTheSequence)
{
    const RefusalCase& c = GetParam();
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    if (c.window) {
        config.flashStart = kWindowStart;
        config.flashEnd = kWindowEnd;
    }
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);

    EXPECT_EQ(host.write(c.message()), Reply::failed(c.error));
    EXPECT_TRUE(box.flash().empty());
    const boxsim::Status status = box.status();
    EXPECT_EQ(status.counts.packetsRefused, 1u);
    EXPECT_EQ(status.counts.packetsAccepted, 0u);
    EXPECT_EQ(status.expectedSequence, 0);
    const std::string refusal = box.log().back();
    // rfind from position 0 checks that the last log entry begins with the refusal prefix.
    EXPECT_EQ(refusal.rfind("refused packet: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;

    // The box goes on taking the stream where it was.
    expectAccepted(host, packet(kWindowStart, 0, {0xAB}));
    EXPECT_EQ(box.flash(), (Flash{{kWindowStart, 0xAB}}));
}

const Bytes kEight = pattern(8, 3);

INSTANTIATE_TEST_SUITE_P(
    Box, PacketRefusal,
    testing::Values(
        RefusalCase{"ShortMessage", false, [] { return Bytes{0x31, 0x03, 0x80, 0x01, 0, 0, 0x10, 0, 0, 1}; },
                    boxsim::kErrorInvalidParameter, "not a packet n=10"},
        RefusalCase{"BadHeaderByte0", false, [] { return withByte(packet(0x1000, 0, kEight), 0, 0x32); },
                    boxsim::kErrorInvalidParameter, "bad header byte 0: 0x32"},
        RefusalCase{"BadHeaderByte1", false, [] { return withByte(packet(0x1000, 0, kEight), 1, 0x02); },
                    boxsim::kErrorInvalidParameter, "bad header byte 1: 0x02"},
        RefusalCase{"BadHeaderByte2", false, [] { return withByte(packet(0x1000, 0, kEight), 2, 0x00); },
                    boxsim::kErrorInvalidParameter, "bad header byte 2: 0x00"},
        RefusalCase{"BadHeaderByte3", false, [] { return withByte(packet(0x1000, 0, kEight), 3, 0x11); },
                    boxsim::kErrorInvalidParameter, "bad header byte 3: 0x11"},
        RefusalCase{"LengthFieldAboveTheData", false, [] { return packetWithLength(0x1000, 9, 0, kEight); },
                    boxsim::kErrorInvalidParameter, "length field 9 with 8 data bytes"},
        RefusalCase{"LengthFieldBelowTheData", false, [] { return packetWithLength(0x1000, 7, 0, kEight); },
                    boxsim::kErrorInvalidParameter, "length field 7 with 8 data bytes"},
        RefusalCase{"LengthFieldHighByteOnly", false, [] { return packetWithLength(0x1000, 0x0108, 0, kEight); },
                    boxsim::kErrorInvalidParameter, "length field 264 with 8 data bytes"},
        RefusalCase{"NoData", false, [] { return packet(0x1000, 0, {}); },
                    boxsim::kErrorInvalidParameter, "length 0 out of range"},
        RefusalCase{"OneByteTooMany", false, [] { return packet(0x1000, 0, pattern(1010)); },
                    boxsim::kErrorInvalidParameter, "length 1010 out of range"},
        RefusalCase{"SequenceAhead", false, [] { return packet(0x1000, 1, kEight); },
                    boxsim::kErrorCrc, "sequence 1, expected 0"},
        RefusalCase{"SequenceBehind", false, [] { return packet(0x1000, 255, kEight); },
                    boxsim::kErrorCrc, "sequence 255, expected 0"},
        // 23 is kept for sound packets; a malformed one says so whatever its number.
        RefusalCase{"MalformedAndOutOfSequence", false, [] { return packetWithLength(0x1000, 9, 5, kEight); },
                    boxsim::kErrorInvalidParameter, "length field 9 with 8 data bytes"},
        RefusalCase{"PastTheAddressSpace", false, [] { return packet(0xFFFFFFF8, 0, pattern(9)); },
                    boxsim::kErrorInvalidParameter, "address overflow addr=0xFFFFFFF8 n=9"},
        RefusalCase{"FarPastTheAddressSpace", false, [] { return packet(0xFFFFFFFF, 0, pattern(1009)); },
                    boxsim::kErrorInvalidParameter, "address overflow addr=0xFFFFFFFF n=1009"},
        RefusalCase{"BelowTheWindow", true, [] { return packet(kWindowStart - 1, 0, {1}); },
                    boxsim::kErrorInvalidParameter, "outside the flash window addr=0x00000FFF n=1"},
        RefusalCase{"AcrossTheWindowStart", true, [] { return packet(kWindowStart - 4, 0, kEight); },
                    boxsim::kErrorInvalidParameter, "outside the flash window addr=0x00000FFC n=8"},
        RefusalCase{"AcrossTheWindowEnd", true, [] { return packet(kWindowEnd - 7, 0, kEight); },
                    boxsim::kErrorInvalidParameter, "outside the flash window addr=0x00008FF9 n=8"},
        RefusalCase{"AtTheWindowEnd", true, [] { return packet(kWindowEnd, 0, {1}); },
                    boxsim::kErrorInvalidParameter, "outside the flash window addr=0x00009000 n=1"},
        RefusalCase{"UnknownTwoByteCommand", false, [] { return Bytes{0x10, 0x03}; },
                    boxsim::kErrorInvalidParameter, "not a packet n=2"},
        RefusalCase{"UnknownOneByteCommand", false, [] { return Bytes{0x12}; },
                    boxsim::kErrorInvalidParameter, "not a packet n=1"},
        RefusalCase{"CommandWithTrailingByte", false, [] { return Bytes{0x11, 0x00}; },
                    boxsim::kErrorInvalidParameter, "not a packet n=2"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// --- edges that pass -----------------------------------------------------------

struct EdgeCase {
    const char* label;
    // Start and exclusive end of the flash window for this case.
    std::uint32_t flashStart;
    std::uint64_t flashEnd;
    std::uint32_t address;
    std::size_t size;
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.label;
}

class PacketEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(PacketEdge, IsAcceptedWhole)
{
    const EdgeCase& c = GetParam();
    TempBus bus;
    boxsim::BoxConfig config = testConfig(bus.path());
    config.flashStart = c.flashStart;
    config.flashEnd = c.flashEnd;
    Box box(config);
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::WinUsb);
    const Bytes data = pattern(c.size, 4);
    // The default boot-loader session expects sequence 0, so each edge is tested as the first
    // packet.
    expectAccepted(host, packet(c.address, 0, data));
    Flash expected;
    place(expected, c.address, data);
    EXPECT_EQ(box.flash(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Box, PacketEdge,
    testing::Values(EdgeCase{"OneByte", 0, boxsim::kAddressSpaceEnd, 0x10, 1},
                    EdgeCase{"LargestPacket", 0, boxsim::kAddressSpaceEnd, 0x10, boxsim::kMaxPacketData},
                    EdgeCase{"AddressZero", 0, boxsim::kAddressSpaceEnd, 0, 4},
                    EdgeCase{"LastByteOfTheAddressSpace", 0, boxsim::kAddressSpaceEnd, 0xFFFFFFFF, 1},
                    EdgeCase{"EndingAtTheTopOfTheAddressSpace", 0, boxsim::kAddressSpaceEnd,
                             static_cast<std::uint32_t>(boxsim::kAddressSpaceEnd - boxsim::kMaxPacketData),
                             boxsim::kMaxPacketData},
                    EdgeCase{"FillingTheWindow", 0x1000, 0x1010, 0x1000, 16},
                    EdgeCase{"WindowStart", 0x1000, 0x9000, 0x1000, 1},
                    EdgeCase{"WindowEnd", 0x1000, 0x9000, 0x8FFF, 1}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.label; });

// --- sequence ------------------------------------------------------------------

TEST(BoxPackets, SequenceNumberWrapsFrom255ToZero)
{
    TempBus bus;
    // Uses the pipe driver class, so that path is also covered over a long stream.
    Box box(testConfig(bus.path(), InterfaceClass::PipeDriver));
    box.start();
    BoxHost host = enterBootLoader(box, InterfaceClass::PipeDriver);
    Flash expected;
    // i runs to 256, and its cast to 8 bits turns 256 into 0, so the 257th packet carries sequence
    // 0; each reply is 11 header bytes plus 4 data bytes, which gives 15.
    for (std::uint32_t i = 0; i < 257; ++i) {
        const Bytes data = pattern(4, i);
        const Reply reply = host.write(packet(4 * i, static_cast<std::uint8_t>(i), data));
        ASSERT_EQ(reply, Reply::accepted(15)) << "packet " << i;
        place(expected, 4 * i, data);
    }
    EXPECT_EQ(box.status().expectedSequence, 1) << "the 257th packet carried 0";
    // With sequence 1 expected, sequence 2 is refused and the count does not move.
    EXPECT_EQ(host.write(packet(0x2000, 2, {1})), Reply::failed(boxsim::kErrorCrc));
    expectAccepted(host, packet(0x2000, 1, {1}));
    expected[0x2000] = 1;
    EXPECT_EQ(box.flash(), expected);
    // 257 packets in the loop plus the one just accepted make 258.
    EXPECT_EQ(box.counts().packetsAccepted, 258u);
    const std::vector<std::string> log = box.log();
    // The 257th packet (i = 256) went to 4 × 256 = 0x400 with sequence 0.
    EXPECT_NE(std::find(log.begin(), log.end(), "packet seq=0 addr=0x00000400 n=4"), log.end());
}

} // namespace
