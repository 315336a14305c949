/*
 * Runs IntelHexReader over temporary files and compares what each run leaves behind: the return
 * code, the line and character counters, the captured standard output and every record passed to
 * the callback. ReaderFixture::runOn writes the content, opens the reader, optionally presets the
 * counters, then runs it with a Recorder as callback and user data. Most cases sit in tables fed
 * to parameterized tests. The remaining tests cover stopping from the callback, running without a
 * callback, counter wrap-around, a full-length record, and how open, run, close and setFileName
 * work together.
 */
#include "hexfile/intel_hex_reader.h"

#include "fifo_with_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One callback call as recorded: the address and bytes passed, plus the reader's lineCount at that
// moment, so the tables can also check which line a record came from.
struct Delivered {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    std::int32_t lineCount;
    bool operator==(const Delivered& o) const
    {
        return address == o.address && bytes == o.bytes && lineCount == o.lineCount;
    }
};

// Lets gtest print a Delivered in failure messages as hex address, byte count and line instead of
// dumping every byte.
void PrintTo(const Delivered& d, std::ostream* os)
{
    *os << "{0x" << std::hex << d.address << std::dec << ", " << d.bytes.size() << " bytes, line "
        << d.lineCount << "}";
}

// What a run left behind, for comparing with a case's expectations.
struct Outcome {
    int result = -1;
    std::int32_t lineCount = -1;
    std::int32_t charCount = -1;
    std::string stdoutText;
    std::vector<Delivered> records;
};

// Collects the records the reader passes on. reader must be set before run, because onRecord reads
// its lineCount on every call.
struct Recorder {
    IntelHexReader* reader = nullptr;
    std::vector<Delivered> records;
    size_t stopAtRecord = 0; // 1-based; 0 never stops

    static int onRecord(void* user, std::uint32_t address, int length, const std::uint8_t* bytes)
    {
        auto* self = static_cast<Recorder*>(user);
        self->records.push_back({address, {bytes, bytes + length}, self->reader->lineCount});
        // A return of 1 asks the reader to stop, which CallbackStopEndsRunAtOnce expects to give
        // result 5. With stopAtRecord 0 the size, at least 1 after the push, never matches, so the
        // callback returns 0.
        return self->records.size() == self->stopAtRecord ? 1 : 0;
    }
};

class ReaderFixture : public ::testing::Test {
protected:
    // Each test gets its own folder, so runOn can reuse the name image.hex.
    TempDir dir;

    // `startLines` and `startChars` stand in for what the counters would hold
    // after that many line feeds and characters of a huge file.
    Outcome runOn(const std::string& content, bool withCallback = true, size_t stopAtRecord = 0,
                  std::int32_t startLines = 0, std::int32_t startChars = 0)
    {
        const std::string path = dir.write("image.hex", content);
        IntelHexReader reader(path.c_str());
        Recorder recorder;
        recorder.reader = &reader;
        recorder.stopAtRecord = stopAtRecord;
        if (withCallback) {
            reader.callback = &Recorder::onRecord;
            reader.userData = &recorder;
        }
        Outcome out;
        // Open comes before the counters are preset because, as OpenFailsWithoutUsableName shows,
        // open resets both counters to 0 and would wipe earlier values.
        EXPECT_EQ(reader.open(), 0);
        reader.lineCount = startLines;
        reader.charCount = startChars;
        // Only run is captured, since the start-address and checksum messages it prints are part
        // of the expected outcome.
        testing::internal::CaptureStdout();
        out.result = reader.run();
        // Flushing first moves printf output still held in the stdio buffer into the capture.
        std::fflush(stdout);
        out.stdoutText = testing::internal::GetCapturedStdout();
        // Counters are read after close, which RunOpensTheFileItselfAndCountersSurviveClose shows
        // leaves them intact.
        reader.close();
        out.lineCount = reader.lineCount;
        out.charCount = reader.charCount;
        out.records = std::move(recorder.records);
        return out;
    }
};

struct ReaderCase {
    const char* name;
    std::string content;
    int result;
    std::int32_t lineCount;
    std::int32_t charCount; // -1: not checked
    std::string stdoutText;
    std::vector<Delivered> records;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTable : public ReaderFixture, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTable, ResultCountersMessagesAndRecords)
{
    const ReaderCase& c = GetParam();
    const Outcome out = runOn(c.content);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.lineCount, c.lineCount);
    if (c.charCount >= 0) {
        EXPECT_EQ(out.charCount, c.charCount);
    }
    EXPECT_EQ(out.stdoutText, c.stdoutText);
    EXPECT_EQ(out.records, c.records);
}

// A valid end record of 11 characters, which is why many expected character counts add 11.
const std::string kEnd = ":00000001FF";

// The table expects result 0 once an end record is read, 2 when the file ends without one, 3 on a
// checksum mismatch after printing the message, and 4 for a bad digit with zero sum. End of file
// counts as one character: EmptyFile counts 1, and RecordInCommentIsSkipped counts its
// 14-character line plus 1. Reading stops right after an end record, so OnlyEndRecord counts 11
// and never counts its line feed.
const ReaderCase kReaderCases[] = {
    {"EmptyFile", "", 2, 0, 1, "", {}},
    {"OnlyEndRecord", kEnd + "\n", 0, 0, 11, "", {}},
    {"HeaderThenEnd", "# FWNAME: x\n" + kEnd + "\n", 0, 1, 12 + 11, "", {}},
    {"RecordInCommentIsSkipped", "# " + kEnd + "\n", 2, 1, 14 + 1, "", {}},
    {"CommentAfterRecordOnSameLine", ":0100000041BE # :0100010042BC\n" + kEnd, 0, 1, -1, "",
     {{0x0000, {0x41}, 0}}},
    {"TextBeforeAndTwoRecordsOnALine", "xx:0100000041BE :0100010042BC\n" + kEnd, 0, 1, -1, "",
     {{0x0000, {0x41}, 0}, {0x0001, {0x42}, 0}}},
    {"LowercaseDigits", ":02000000abcd86\n" + kEnd, 0, 1, -1, "", {{0, {0xAB, 0xCD}, 0}}},
    {"UppercaseDigits", ":02000000ABCD86\n" + kEnd, 0, 1, -1, "", {{0, {0xAB, 0xCD}, 0}}},
    {"ExtendedLinearBase", ":020000040800F2\n:0100000055AA\n" + kEnd, 0, 2, -1, "",
     {{0x08000000, {0x55}, 1}}},
    {"ExtendedSegmentBase", ":020000021000EC\n:01FFFF00778A\n" + kEnd, 0, 2, -1, "",
     {{0x1FFFF, {0x77}, 1}}},
    {"SegmentBaseAboveOneMiB", ":02000002FFFFFE\n:01FFFF00778A\n" + kEnd, 0, 2, -1, "",
     {{0x10FFEF, {0x77}, 1}}},
    {"BaseReplacedWhole", ":020000040800F2\n:020000021000EC\n:0100000055AA\n" + kEnd, 0, 3, -1, "",
     {{0x10000, {0x55}, 2}}},
    {"RecordCrossing64KiBIsOneCall", ":04FFFE0001020304F5\n" + kEnd, 0, 1, -1, "",
     {{0xFFFE, {1, 2, 3, 4}, 0}}},
    {"StartLinearAddress", ":0400000508000000EF\n" + kEnd, 0, 1, -1,
     "Program Start Address: 134217728 (0x8000000).\n", {}},
    {"StartLinearAddressTopBit", ":040000058000000176\n" + kEnd, 0, 1, -1,
     "Program Start Address: -2147483647 (0x80000001).\n", {}},
    {"StartSegmentAddress", ":0400000312345678E5\n" + kEnd, 0, 1, -1,
     "Program Entry Point: 305419896 (0x12345678).\n", {}},
    {"StartSegmentAddressEmpty", ":00000003FD\n" + kEnd, 0, 1, -1, "Program Entry Point: 0 (0x00).\n",
     {}},
    {"StartSegmentAddressKeepsLastFourBytes", ":050000030102030405E9\n" + kEnd, 0, 1, -1,
     "Program Entry Point: 33752069 (0x2030405).\n", {}},
    {"StartMessageBeforeChecksumTest", ":0400000508000000EE\n", 3, 0, -1,
     "Program Start Address: 134217728 (0x8000000).\n"
     "IntelHex checksum (255,0xff) mismatch in line 0.\n",
     {}},
    {"EndRecordBadChecksum", ":00000001FE\n", 3, 0, 11,
     "IntelHex checksum (255,0xff) mismatch in line 0.\n", {}},
    {"MismatchReportsItsLine", "# a\n\n:0100000041BF\n", 3, 2, -1,
     "IntelHex checksum (1,0x01) mismatch in line 2.\n", {}},
    {"BadDigitWithZeroSum", ":0000000\n", 4, 0, 10, "", {}},
    {"BadDigitWithNonzeroSum", ":01000000G1BE\n", 3, 0, -1,
     "IntelHex checksum (28,0x1c) mismatch in line 0.\n", {}},
    {"RecordCutByEndOfFile", ":0300000041", 3, 0, 14, "IntelHex checksum (68,0x44) mismatch in line 0.\n",
     {}},
    {"ZeroLengthDataNotDelivered", ":0000000000\n" + kEnd, 0, 1, -1, "", {}},
    {"LinearAddressWithLengthFour", ":04000004080000F0\n" + kEnd, 3, 0, -1,
     "IntelHex checksum (16,0x10) mismatch in line 0.\n", {}},
    {"UnknownTypeWithoutDataPassedOver", ":00000006FA\n" + kEnd, 0, 1, -1, "", {}},
    {"UnknownTypeWithData", ":0100000641B8\n" + kEnd, 3, 0, -1,
     "IntelHex checksum (72,0x48) mismatch in line 0.\n", {}},
    {"NothingAfterEndRecordIsRead", kEnd + "\n:0100000041BE\n", 0, 0, 11, "", {}},
    {"CrLfCountsOnce", "# x\r\n" + kEnd + "\r\n", 0, 1, 4 + 11, "", {}},
    // The CR is the last byte of the first 64 KiB read block, its LF the first of the next.
    {"CrLfAcrossTheBlockEdgeCountsOnce", "#" + std::string(64 * 1024 - 2, 'x') + "\r\n" + kEnd + "\n", 0, 1,
     64 * 1024 + 11, "", {}},
    {"Char26EndsTheFile", "\x1a" + kEnd, 2, 0, 1, "", {}},
    {"Char26CutsARecord", ":00000001\x1a" "FF", 3, 0, 10,
     "IntelHex checksum (1,0x01) mismatch in line 0.\n", {}},
    {"NoEndRecord", ":0100000041BE\n", 2, 1, -1, "", {{0, {0x41}, 0}}},
};

// Test names come from each case's name. In the address cases, a linear base 0x0800 gives 0x0800
// << 16 = 0x08000000, and a segment base gives base * 16 + offset: 0x1000 * 16 + 0xFFFF = 0x1FFFF,
// and 0xFFFF * 16 + 0xFFFF = 0x10FFEF, past 1 MiB. BaseReplacedWhole shows that a later segment
// base drops the earlier linear base entirely.
INSTANTIATE_TEST_SUITE_P(Table, ReaderTable, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopping at the second record ends the run with 5 before the third record is reached. The
// character count equals the first line plus the second record exactly, so nothing after the
// stopping record's checksum is read, and only the first line feed is counted.
TEST_F(ReaderFixture, CallbackStopEndsRunAtOnce)
{
    const std::string first = ":0100000041BE\n";
    const std::string second = ":0100010042BC";
    const Outcome out = runOn(first + second + "\n:0100020043BA\n" + kEnd, true, 2);
    EXPECT_EQ(out.result, 5);
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[1].address, 1u);
    EXPECT_EQ(out.charCount, static_cast<std::int32_t>(first.size() + second.size()));
    EXPECT_EQ(out.lineCount, 1);
    EXPECT_EQ(out.stdoutText, "");
}

// Every table case is run again with no callback set, and the result, counters and messages must
// match the run with one. Records are not compared, because without a callback none are collected.
TEST_F(ReaderFixture, WithoutCallbackResultsAreTheSame)
{
    for (const ReaderCase& c : kReaderCases) {
        const Outcome with = runOn(c.content, true);
        const Outcome without = runOn(c.content, false);
        EXPECT_EQ(without.result, with.result) << c.name;
        EXPECT_EQ(without.lineCount, with.lineCount) << c.name;
        EXPECT_EQ(without.charCount, with.charCount) << c.name;
        EXPECT_EQ(without.stdoutText, with.stdoutText) << c.name;
    }
}

// Past 2 GiB the counters go on modulo 2^32, as on the 32-bit target, with no
// overflow (UBSan stops at one). Starting near the limit saves reading 2 GiB.
struct WrapCase {
    const char* name;
    std::string content;
    std::int32_t startLines;
    std::int32_t startChars;
    int result;
    std::int32_t lineCount;
    std::int32_t charCount;
    std::string stdoutText;
    std::vector<Delivered> records;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class CounterWrap : public ReaderFixture, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(CounterWrap, CountersGoOnModulo2To32)
{
    const WrapCase& c = GetParam();
    const Outcome out = runOn(c.content, true, 0, c.startLines, c.startChars);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.lineCount, c.lineCount);
    EXPECT_EQ(out.charCount, c.charCount);
    EXPECT_EQ(out.stdoutText, c.stdoutText);
    EXPECT_EQ(out.records, c.records);
}

constexpr std::int32_t kMax = INT32_MAX;
constexpr std::int32_t kMin = INT32_MIN;

// Each expected counter is the start value plus what the content adds, taken modulo 2^32. In
// CharsPastMaxInScanner, the line feed and 11 end-record characters add 12, so kMax - 2 + 12 wraps
// to kMin + 9. In LinesPastMax, the parts read are 1 + 14 + 13 = 28 characters, and the first line
// feed moves lines from kMax to kMin, where the record arrives. In BothPastUnsignedMax, -1 + 1
// gives 0 and -2 + 12 gives 10.
const WrapCase kWrapCases[] = {
    // The line feed and the end record's first characters pass INT32_MAX.
    {"CharsPastMaxInScanner", "\n" + kEnd, 0, kMax - 2, 0, 1, kMin + 9, "", {}},
    // The 8 data digits are characters 10 to 17; INT32_MAX is passed at the 13th.
    {"CharsPastMaxInDataBytes", ":04FFFE0001020304F5\n" + kEnd, 0, kMax - 12, 0, 1, kMin + 18, "",
     {{0xFFFE, {1, 2, 3, 4}, 0}}},
    // The callback and the mismatch message see the wrapped line number.
    {"LinesPastMax", "\n:0100000041BE\n:0100000041BF\n", kMax, 0, 3, kMin + 1, 28,
     "IntelHex checksum (1,0x01) mismatch in line -2147483647.\n", {{0, {0x41}, kMin}}},
    // At 4 GiB both come round to 0.
    {"BothPastUnsignedMax", "\n" + kEnd, -1, -2, 0, 0, 10, "", {}},
};

// Names each wrap test after its case, as the main table does.
INSTANTIATE_TEST_SUITE_P(Wrap, CounterWrap, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds a record with the largest length, 0xFF, carrying bytes 0 to 254. Its zero address and
// type add nothing to the sum, so the record passes its checksum and must arrive whole in one
// callback.
TEST_F(ReaderFixture, FullLengthRecordIsDeliveredWhole)
{
    std::string record = ":FF000000";
    unsigned sum = 0xFF;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 255; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", i);
        record += hex;
        sum += static_cast<unsigned>(i);
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    char checksum[3];
    // The sum is 0xFF + (0 + … + 254) = 255 + 32385 = 32640 = 0x7F80. Its low byte is 0x80, and
    // 0x100 - 0x80 gives the checksum 0x80.
    std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    const Outcome out = runOn(record + checksum + "\n" + kEnd);
    EXPECT_EQ(out.result, 0);
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].bytes, bytes);
}

TEST(IntelHexReader, OpenFailsWithoutUsableName)
{
    TempDir dir;
    const std::string missing = dir.path() + "/missing.hex";
    // A null name, an empty name and a missing file are each expected to behave the same way.
    for (const char* name : {static_cast<const char*>(nullptr), "", missing.c_str()}) {
        IntelHexReader reader(name);
        reader.lineCount = 7;
        reader.charCount = 9;
        // Open returns 1 and zeroes the counters preset to 7 and 9 even when it fails.
        EXPECT_EQ(reader.open(), 1);
        EXPECT_EQ(reader.lineCount, 0);
        EXPECT_EQ(reader.charCount, 0);
        EXPECT_EQ(reader.run(), 1) << "run opens the file itself and fails the same way";
    }
}

// Only a regular file (links followed) opens: a FIFO would keep the reader
// waiting for a writer, a device could feed it without end.
TEST(IntelHexReader, OpenRefusesWhatIsNoRegularFile)
{
    TempDir dir;
    const FifoWithWriter fifo(dir.file("fifo.hex"));
    const std::string deviceLink = dir.file("zero.hex");
    // The link checks that open follows it to its target and refuses it because that target is a
    // device.
    ASSERT_EQ(::symlink("/dev/zero", deviceLink.c_str()), 0);
    // The list holds a FIFO, a link to a device, the device itself and a folder, and open must
    // return 1 for each.
    for (const std::string& name : {fifo.path(), deviceLink, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(name);
        IntelHexReader reader(name.c_str());
        const int opened = reader.open();
        EXPECT_EQ(opened, 1);
        if (opened == 1) { // else a run could read /dev/zero for ever
            EXPECT_EQ(reader.run(), 1);
        }
    }
}

// Run without an earlier open opens the file by itself. It counts "#c\n" as 3 characters plus the
// 11 of the end record, and stops there.
TEST(IntelHexReader, RunOpensTheFileItselfAndCountersSurviveClose)
{
    TempDir dir;
    const std::string path = dir.write("a.hex", "#c\n" + kEnd + "\n");
    IntelHexReader reader(path.c_str());
    EXPECT_EQ(reader.run(), 0);
    reader.close();
    EXPECT_EQ(reader.lineCount, 1);
    EXPECT_EQ(reader.charCount, 3 + 11);
}

// The first run stops right after the first end record. The second run on the same open file goes
// on from there, reading the line feed and the second end record. That gives 1 line and 11 + 1 +
// 11 characters, with no extra count for end of file.
TEST(IntelHexReader, SecondRunGoesOnWhereTheFirstStopped)
{
    TempDir dir;
    const std::string path = dir.write("a.hex", kEnd + "\n" + kEnd);
    IntelHexReader reader(path.c_str());
    ASSERT_EQ(reader.open(), 0);
    EXPECT_EQ(reader.run(), 0);
    EXPECT_EQ(reader.run(), 0);
    EXPECT_EQ(reader.lineCount, 1);
    EXPECT_EQ(reader.charCount, 11 + 1 + 11);
}

// A reader made with a null name fails to open. After setFileName, run succeeds, showing that run
// opens with the new name. Setting null again makes the next open fail.
TEST(IntelHexReader, NewNameCountsFromNextOpen)
{
    TempDir dir;
    const std::string good = dir.write("good.hex", kEnd);
    IntelHexReader reader(nullptr);
    EXPECT_EQ(reader.open(), 1);
    reader.setFileName(good.c_str());
    EXPECT_EQ(reader.run(), 0);
    reader.setFileName(nullptr);
    EXPECT_EQ(reader.open(), 1);
}

} // namespace
