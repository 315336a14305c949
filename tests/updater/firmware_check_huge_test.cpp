// One line of just over 2 GiB: more than an int counts and more than a
// QByteArray holds. The file is sparse, a hole of NULs with no line feed, so
// it costs no disk; the check still reads and hashes every byte of it.
#include "firmware_check.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace {

// The peak resident size of this process so far, in bytes.
std::int64_t peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024; // Linux counts KiB
}

TEST(FirmwareCheckHugeFile, LineOver2GiBIsHashedInBoundedMemory)
{
    TempDir dir;
    const std::string path = dir.file("huge.hex");
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(out);
    }
    const std::uint64_t size = (std::uint64_t{1} << 31) + 10;
    std::filesystem::resize_file(path, size);

    const std::int64_t peakBefore = peakResidentBytes();
    int entries = 0;
    const FirmwareCheck check = checkFirmwareFile(QString::fromStdString(path),
                                                  [&entries](const QString&, const QString&) { ++entries; });
    const std::int64_t peakGrowth = peakResidentBytes() - peakBefore;

    // head -c 2147483658 /dev/zero | md5sum
    EXPECT_EQ(check.digest, "d7a0a8a83494e11cd8efe1b42ffdbad8");
    EXPECT_EQ(check.result, -1);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(check.info.fw_tag, "FIRMWARE_V____00_00"); // one line read, no header entry
    EXPECT_EQ(check.logLines, QStringList({"Invalid Hash detected\n", "Version Tag: FIRMWARE_V____00_00\n"}));
    // Holding the line whole took 4 GiB.
    EXPECT_LT(peakGrowth, std::int64_t{64} << 20);
}

} // namespace
