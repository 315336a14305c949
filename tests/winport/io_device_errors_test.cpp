// What a device's failure code becomes on the host: the code itself, except
// the codes that no finished transfer reports on Windows (success, and those
// that mean "still running"), which become a generic failure.
#include "io_support.h"

#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace iotest;

struct CodeCase {
    const char* name;
    DWORD sent;     // by the device
    DWORD reported; // by the host's call
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class DeviceErrorCode : public OpenPipes, public testing::WithParamInterface<CodeCase> {};

TEST_P(DeviceErrorCode, EndsAPendingRead)
{
    const CodeCase& c = GetParam();
    Bytes buffer(16, 0xEE);
    Overlapped o;
    startRead(o, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_TRUE(device.failRead(c.sent));
    ASSERT_TRUE(o.signalled(kWaitMs));
    EXPECT_TRUE(HasOverlappedIoCompleted(&o.ov));
    EXPECT_EQ(o.ov.Internal, c.reported);
    DWORD count = 99;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(read.get(), &o.ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), c.reported);
    EXPECT_EQ(count, 0u);
}

TEST_P(DeviceErrorCode, FailsAReadAtOnceWhenTheFailureIsWaiting)
{
    const CodeCase& c = GetParam();
    ASSERT_TRUE(device.failRead(c.sent));
    Bytes buffer(16, 0xEE);
    Overlapped o;
    readFailsAtOnce(o, buffer.data(), static_cast<DWORD>(buffer.size()), c.reported);
}

TEST_P(DeviceErrorCode, FailsAWrite)
{
    const CodeCase& c = GetParam();
    OutRecorder recorder;
    device.setOutHandler(recorder.answering(simbus::OutReply::fail(c.sent)));
    DWORD written = 12345;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(write.get(), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), c.reported);
    EXPECT_EQ(written, 0u);
}

TEST_P(DeviceErrorCode, RefusesAnOpen)
{
    const CodeCase& c = GetParam();
    device.refuseOpen(winport::bus::kReadPipeName, c.sent);
    SetLastError(0);
    const Handle refused = openReadPipe(device);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(GetLastError(), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Winport, DeviceErrorCode,
    testing::Values(CodeCase{"AnyOtherCode", ERROR_SEM_TIMEOUT, ERROR_SEM_TIMEOUT},
                    CodeCase{"Success", ERROR_SUCCESS, ERROR_GEN_FAILURE},
                    // The OVERLAPPED status of a transfer that is still running.
                    CodeCase{"StatusPending", static_cast<DWORD>(STATUS_PENDING), ERROR_GEN_FAILURE},
                    CodeCase{"IoIncomplete", ERROR_IO_INCOMPLETE, ERROR_GEN_FAILURE},
                    CodeCase{"IoPending", ERROR_IO_PENDING, ERROR_GEN_FAILURE}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

} // namespace
