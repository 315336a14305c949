// A second update after a download that broke off, each in a program of its
// own: the box program in one process, and the real dialog driven through an
// update (drive_update, in real seconds) in another, twice. However the first
// download ended, the box is left in boot-loader mode in the middle of a
// session, and the second process must program it with the whole image.
#include "bad_record.h"
#include "box_process.h"
#include "spawned_program.h"
#include "temp_dir.h"

#include <boxsim/box.h>
#include <hexfile/intel_hex_reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBase = 0x08000000;
// Records of 32 bytes, one packet each.
constexpr std::size_t kImageBytes = 20000;
constexpr std::size_t kPackets = (kImageBytes + 31) / 32;
// Only against a hang: drive_update bounds an update itself, well below this.
constexpr std::chrono::seconds kHangBound{400};

bool run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

boxsim::Flash readHex(const std::string& path)
{
    boxsim::Flash memory;
    IntelHexReader reader(path.c_str());
    reader.userData = &memory;
    reader.callback = [](void* user, std::uint32_t address, int length, const std::uint8_t* bytes) {
        auto& flash = *static_cast<boxsim::Flash*>(user);
        for (int i = 0; i < length; ++i)
            flash[address + static_cast<std::uint32_t>(i)] = bytes[i];
        return 0;
    };
    EXPECT_EQ(reader.run(), 0) << path;
    return memory;
}

std::size_t countIn(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&text](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// How the first download ends early.
struct Way {
    const char* name;
    std::vector<std::string> boxFaults; // boxsim options
    bool unplugged;                     // the box leaves the bus mid-download and comes back
    bool badRecord;                     // the first image has a bad checksum mid-image
    bool killed;                        // the first drive_update is killed mid-download
    const char* failure;                // what the first one's log pane ends with
};

void PrintTo(const Way& way, std::ostream* os)
{
    *os << way.name;
}

class RetryInANewProcess : public ::testing::TestWithParam<Way> {
protected:
    // A signed image of random data at kBase, made Intel HEX by srec_cat;
    // and the same image signed with a bad checksum in a record mid-image.
    void SetUp() override
    {
        std::mt19937 generator(11);
        std::string data(kImageBytes, '\0');
        for (char& c : data)
            c = static_cast<char>(generator());
        folder_.write("data.bin", data);
        ASSERT_TRUE(run(std::string(SREC_CAT_PATH) + " '" + folder_.file("data.bin") + "' -binary -offset " +
                        std::to_string(kBase) + " -o '" + folder_.file("plain.hex") +
                        "' -intel -output_block_size=32"));
        ASSERT_TRUE(sign("plain.hex", "firmware.hex"));
        folder_.write("plain-bad.hex", boxtest::withBadChecksum(readWholeFile(folder_.file("plain.hex")), 300));
        ASSERT_TRUE(sign("plain-bad.hex", "bad-record.hex"));
    }

    bool sign(const std::string& plain, const std::string& image)
    {
        return run(std::string(MAKE_SIGNED_IMAGE_PATH) +
                   " --name Retry --major 3 --minor 1 --build 7 --day 2 --month 3 --year 2024 '" +
                   folder_.file(plain) + "' '" + folder_.file(image) + "' > /dev/null");
    }

    // srec_cat's reading of the image the user chose.
    boxsim::Flash imageData()
    {
        EXPECT_TRUE(run(std::string(SREC_CAT_PATH) + " '" + folder_.file("firmware.hex") + "' -intel -offset -" +
                        std::to_string(kBase) + " -o '" + folder_.file("back.bin") + "' -binary 2>/dev/null"));
        const std::string bytes = readWholeFile(folder_.file("back.bin"));
        EXPECT_EQ(bytes.size(), kImageBytes);
        boxsim::Flash flash;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            flash[kBase + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
        return flash;
    }

    // drive_update in the test's folder, its output in `output` there.
    std::unique_ptr<e2etest::SpawnedProgram> driveUpdate(const std::string& image, const std::string& output)
    {
        auto program = std::make_unique<e2etest::SpawnedProgram>();
        if (!program->start(DRIVE_UPDATE_PATH, {"--log", image}, folder_.file(output), folder_.path()))
            return nullptr;
        return program;
    }
    std::string output(const std::string& name) const { return readWholeFile(folder_.file(name)); }

    TempDir folder_{"kretry"};
    ScopedEnv busDir_{"WINPORT_BUS_DIR", folder_.file("bus")};
    // For the dialog's process: no display, and Qt's settings in the test's folder.
    ScopedEnv platform_{"QT_QPA_PLATFORM", std::string("offscreen")};
    ScopedEnv config_{"XDG_CONFIG_HOME", folder_.file("config")};
};

TEST_P(RetryInANewProcess, CompletesAndTheBoxHoldsTheImage)
{
    const Way& way = GetParam();
    std::vector<std::string> arguments{"--bus", folder_.file("bus"), "--name", "box0", "--ready-file",
                                       folder_.file("ready"), "--dump", folder_.file("dump.hex"),
                                       "--boot-delay", "200", "--reset-delay", "200"};
    arguments.insert(arguments.end(), way.boxFaults.begin(), way.boxFaults.end());
    // Each event written before the box answers the write that caused it;
    // held there (within 8 KiB of events, under 200 packets, after the 101st)
    // the box holds the first program in a packet write, mid-download, until
    // that one is killed.
    const std::string heldAt = "packet seq=100 ";
    if (way.killed)
        arguments.insert(arguments.end(), {"--log-flush", "line"});
    boxtest::BoxProcess box;
    ASSERT_TRUE(box.start(BOXSIM_PATH, arguments, folder_.file("ready")));
    if (way.killed)
        box.stallAfter(heldAt);
    {
        auto first = driveUpdate(way.badRecord ? "bad-record.hex" : "firmware.hex", "first.txt");
        ASSERT_TRUE(first);
        if (way.killed) {
            ASSERT_TRUE(box.waitForLog(heldAt));
            first.reset(); // SIGKILL, as when the user ends the program from outside; reaped
            box.resume();
        } else {
            EXPECT_EQ(first->waitForExit(kHangBound), std::optional<int>(1)) << output("first.txt");
            EXPECT_NE(output("first.txt").find(way.failure), std::string::npos) << output("first.txt");
        }
    }
    // Unplugged, the box comes back by itself in boot-loader mode.
    if (way.unplugged) {
        ASSERT_TRUE(box.waitForLog("joined bootloader", 2));
    }

    const auto second = driveUpdate("firmware.hex", "second.txt");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->waitForExit(kHangBound), std::optional<int>(0)) << output("second.txt");
    ASSERT_EQ(box.terminate(), 0);

    const std::vector<std::string> log = box.log();
    ASSERT_EQ(countIn(log, "bootloader: new session"), 1u) << testing::PrintToString(log);
    const auto restart = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("bootloader: new session") != std::string::npos;
    });
    const std::vector<std::string> before(log.begin(), restart);
    const std::vector<std::string> after(restart, log.end());
    EXPECT_LT(countIn(before, " packet seq="), kPackets) << "the first download broke off";
    EXPECT_EQ(countIn(before, "end-programming"), 0u);
    EXPECT_EQ(countIn(after, " packet seq="), kPackets) << "the second one sent the whole image";
    EXPECT_EQ(countIn(after, "refused"), 0u);
    EXPECT_EQ(countIn(after, "joined application"), 1u) << "reset after the second download";
    EXPECT_EQ(readHex(folder_.file("dump.hex")), imageData());
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RetryInANewProcess,
    ::testing::Values(Way{"FailedPacketWrite", {"--fail-write", "301"}, false, false, false,
                          "ERROR: Download failed (rc=5 line="},
                      // Pulled after 300 packets, plugged in again: back in boot-loader mode.
                      Way{"BoxUnpluggedMidImage", {"--unplug-after", "300"}, true, false, false,
                          "ERROR: Download failed (rc=5 line="},
                      Way{"BadRecordMidImage", {}, false, true, false, "ERROR: Download failed (rc=3 line="},
                      Way{"KovaflashKilledMidDownload", {}, false, false, true, ""}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

} // namespace
