// Writing: where the bytes go on each transport and what the caller is told
// when the box takes all, some or none of them.
#include "lanebus_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace lanebus_test {
namespace {

// Each field describes one write case: how the box answers an OUT transfer of a given size, the
// bytes written, and the result and printed text the caller should see.
struct WriteCase {
    const char* name;
    std::function<OutReply(std::size_t size)> answer;
    std::string data;
    std::int32_t result;
    std::string printed;
};

struct WriteClassCase {
    WriteCase write;
    InterfaceClass cls;
};

// Gives gtest a readable form such as "Short/WinUsb" in failure messages instead of a dump of the
// struct's bytes.
void PrintTo(const WriteClassCase& c, std::ostream* os)
{
    *os << c.write.name << (c.cls == InterfaceClass::WinUsb ? "/WinUsb" : "/PipeDriver");
}

class Write : public LanebusTest, public testing::WithParamInterface<WriteClassCase> {};

TEST_P(Write, ReachesTheOutPipeAndReportsTheOutcome)
{
    const WriteClassCase& c = GetParam();
    // A bulk OUT endpoint address that no default would give.
    Box& box = addBox(c.cls, "b0", [](DeviceConfig& config) { config.endpoints = {{2, 0x86}, {2, 0x05}}; });
    box.answerWith(c.write.answer);
    ASSERT_EQ(lanebusEnumerate(), 1);
    std::int32_t handle = -1;
    // The open runs inside its own printedBy, so what it prints is not counted against the write's
    // output.
    printedBy([&] { handle = lanebusOpen(0, 8); });
    ASSERT_EQ(handle, 0);

    std::int32_t result = 0;
    const std::string printed = printedBy([&] {
        result = lanebusWrite(handle, c.write.data.data(), static_cast<std::int32_t>(c.write.data.size()));
    });
    EXPECT_EQ(result, c.write.result);
    EXPECT_EQ(printed, c.write.printed);
    ASSERT_EQ(box.writes().size(), 1u) << "one synchronous transfer";
    // WinUsb is expected to use the OUT address from the descriptor, 0x05, and PipeDriver to use
    // 0x01 whatever endpoints are configured.
    EXPECT_EQ(box.writes()[0].address, c.cls == InterfaceClass::WinUsb ? 0x05 : 0x01);
    EXPECT_EQ(box.writes()[0].data, bytesOf(c.write.data));
}

// Builds a reply that accepts the request size plus delta bytes. For example, takes(-3) on the
// 7-byte "payload" accepts 4, which matches "n_written=4".
std::function<OutReply(std::size_t)> takes(std::int64_t delta)
{
    return [delta](std::size_t size) {
        return OutReply::accept(static_cast<std::uint32_t>(static_cast<std::int64_t>(size) + delta));
    };
}

// A short write is expected to print both lengths, while a failed transfer prints nothing. Both
// give LANEBUS_EWRITE. An empty write succeeds when accepted and fails when refused.
const WriteCase kWrites[] = {
    {"AllTaken", takes(0), "payload", LANEBUS_OK, ""},
    {"EmptyTaken", takes(0), "", LANEBUS_OK, ""},
    {"Short", takes(-3), "payload", LANEBUS_EWRITE, "lanebusWrite: length=7, n_written=4\n"},
    {"NoneTaken", takes(-7), "payload", LANEBUS_EWRITE, "lanebusWrite: length=7, n_written=0\n"},
    {"Refused", [](std::size_t) { return OutReply::fail(31); }, "payload", LANEBUS_EWRITE, ""},
    {"EmptyRefused", [](std::size_t) { return OutReply::fail(87); }, "", LANEBUS_EWRITE, ""},
};

// The cases are every write case on both transports: 6 times 2 gives 12.
std::vector<WriteClassCase> writeCases()
{
    std::vector<WriteClassCase> cases;
    for (const WriteCase& write : kWrites)
        for (const InterfaceClass cls : {InterfaceClass::PipeDriver, InterfaceClass::WinUsb})
            cases.push_back({write, cls});
    return cases;
}

// The names join the case and transport with no separator, because gtest parameter names may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lanebus, Write, testing::ValuesIn(writeCases()),
                         [](const testing::TestParamInfo<WriteClassCase>& info) {
                             return std::string(info.param.write.name) +
                                    (info.param.cls == InterfaceClass::WinUsb ? "WinUsb" : "PipeDriver");
                         });

TEST_F(LanebusTest, WritesArriveWholeAndInOrder)
{
    Box& box = addBox(InterfaceClass::PipeDriver, "p0");
    ASSERT_EQ(lanebusEnumerate(), 1);
    const std::int32_t handle = lanebusOpen(0, 8);
    ASSERT_EQ(handle, 0);
    std::vector<Bytes> sent;
    for (const std::size_t size : {1u, 512u, 4096u, 65536u}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<std::uint8_t>(i * 31 + size);
        EXPECT_EQ(lanebusWrite(handle, data.data(), static_cast<std::int32_t>(size)), LANEBUS_OK) << size;
        sent.push_back(std::move(data));
    }
    // The writes are read with no wait, which relies on each lanebusWrite having finished its
    // transfer when it returns.
    const auto writes = box.writes();
    ASSERT_EQ(writes.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(writes[i].data, sent[i]) << "write " << i;
}

} // namespace
} // namespace lanebus_test
