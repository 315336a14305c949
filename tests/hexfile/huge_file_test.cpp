// A real file over 2 GiB: the counters run past INT32_MAX through the whole
// read path (text-mode stream, the reader's blocks, the scanner) and go on
// modulo 2^32. The file is sparse: its first 2 GiB are a hole of NULs, which
// the scanner passes over like any other text outside a record.
#include "hexfile/intel_hex_reader.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Seen {
    IntelHexReader* reader = nullptr;
    int calls = 0;
    std::int32_t chars = 0;
    std::int32_t lines = -1;
};

int onRecord(void* user, std::uint32_t, int, const std::uint8_t*)
{
    auto& seen = *static_cast<Seen*>(user);
    ++seen.calls;
    seen.chars = seen.reader->charCount;
    seen.lines = seen.reader->lineCount;
    return 0;
}

TEST(IntelHexReaderHugeFile, CharCountGoesOnModulo2To32Past2GiB)
{
    TempDir dir;
    const std::string path = dir.file("huge.hex");
    const std::uint64_t hole = (std::uint64_t{1} << 31) - 5; // the record crosses 2^31
    const std::string tail = ":0100000041BE\n:00000001FF";
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(out);
    }
    std::filesystem::resize_file(path, hole);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << tail;
        ASSERT_TRUE(out.flush());
    }

    IntelHexReader reader(path.c_str());
    Seen seen;
    seen.reader = &reader;
    reader.callback = onRecord;
    reader.userData = &seen;
    ASSERT_EQ(reader.open(), 0);
    EXPECT_EQ(reader.run(), 0);
    reader.close();

    // 2^31 + k characters read as the 32-bit value INT32_MIN + k.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.chars, INT32_MIN + 8); // hole + 13
    EXPECT_EQ(seen.lines, 0);
    EXPECT_EQ(reader.charCount, INT32_MIN + 20); // hole + 25
    EXPECT_EQ(reader.lineCount, 1);
}

} // namespace
