// drive_update's own files (--traces, --picture) where another user planted
// links at their names, in a folder of theirs, pointing at files only this
// user may read: each link is replaced by the tool's file, and the file it
// pointed at is left as it was. Once where the dialog refuses the image (the
// traces only) and once after a whole update in real seconds (both).
#include "another_user.h"
#include "box_process.h"
#include "spawned_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;

// Only against a hang: drive_update bounds an update itself, well below this.
constexpr std::chrono::seconds kHangBound{400};

bool run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Run {
    const char* label;
    bool update; // a signed image and a box: the update succeeds and the picture is taken
    int exitCode;
};

void PrintTo(const Run& run, std::ostream* os) { *os << run.label; }

class DriveUpdateFiles : public testing::TestWithParam<Run> {
protected:
    // A signed image of random data, made Intel HEX by srec_cat.
    bool makeImage()
    {
        std::mt19937 generator(5);
        std::string data(2000, '\0');
        for (char& c : data)
            c = static_cast<char>(generator());
        folder_.write("data.bin", data);
        return run(std::string(SREC_CAT_PATH) + " '" + folder_.file("data.bin") +
                   "' -binary -offset 0x08000000 -o '" + folder_.file("plain.hex") +
                   "' -intel -output_block_size=32") &&
               run(std::string(MAKE_SIGNED_IMAGE_PATH) +
                   " --name Files --major 1 --minor 0 --build 1 --day 1 --month 1 --year 2024 '" +
                   folder_.file("plain.hex") + "' '" + folder_.file("firmware.hex") + "' > /dev/null");
    }

    TempDir folder_{"kfiles"};
    ScopedEnv busDir_{"WINPORT_BUS_DIR", folder_.file("bus")};
    // For the dialog's process: no display, and Qt's settings in the test's folder.
    ScopedEnv platform_{"QT_QPA_PLATFORM", std::string("offscreen")};
    ScopedEnv config_{"XDG_CONFIG_HOME", folder_.file("config")};
};

TEST_P(DriveUpdateFiles, ReplaceALinkAtTheirNameAndLeaveWhatItPointsAt)
{
    const std::string mine = folder_.file("mine");
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    const std::string tracesVictim = folder_.write("mine/traces-victim", "the user's own traces\n");
    const std::string pictureVictim = folder_.write("mine/picture-victim", "the user's own picture\n");
    const std::string theirs = folder_.file("theirs");
    ASSERT_TRUE(makeAnotherUsersFolder(theirs));
    const std::string traces = theirs + "/traces.log";
    const std::string picture = theirs + "/dialog.png";
    ASSERT_TRUE(asAnotherUser([&] {
        return ::symlink(tracesVictim.c_str(), traces.c_str()) == 0 &&
               ::symlink(pictureVictim.c_str(), picture.c_str()) == 0;
    }));

    boxtest::BoxProcess box;
    std::string image = folder_.write("not-an-image.hex", "no firmware here\n");
    if (GetParam().update) {
        ASSERT_TRUE(makeImage());
        image = folder_.file("firmware.hex");
        ASSERT_TRUE(box.start(BOXSIM_PATH,
                              {"--bus", folder_.file("bus"), "--ready-file", folder_.file("ready"), "--boot-delay",
                               "200", "--reset-delay", "200"},
                              folder_.file("ready")));
    }
    e2etest::SpawnedProgram tool;
    const std::string output = folder_.file("drive_update.out");
    ASSERT_TRUE(tool.start(DRIVE_UPDATE_PATH, {"--traces", traces, "--picture", picture, image}, output,
                           folder_.path()));
    EXPECT_EQ(tool.waitForExit(kHangBound), GetParam().exitCode) << readWholeFile(output);

    // Compared whole, not printed: what was written through a link may be a picture.
    EXPECT_TRUE(readWholeFile(tracesVictim) == "the user's own traces\n") << "written through the --traces link";
    EXPECT_TRUE(readWholeFile(pictureVictim) == "the user's own picture\n") << "written through the --picture link";
    EXPECT_FALSE(std::filesystem::is_symlink(traces));
    EXPECT_TRUE(std::filesystem::is_regular_file(traces));
    if (GetParam().update) {
        EXPECT_FALSE(std::filesystem::is_symlink(picture));
        EXPECT_EQ(readWholeFile(picture).rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "a PNG picture";
        EXPECT_EQ(box.terminate(), 0);
    } else {
        EXPECT_TRUE(std::filesystem::is_symlink(picture)) << "no picture of a failed update";
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, DriveUpdateFiles,
                         testing::Values(Run{"ImageRefused", false, 1}, Run{"UpdateDone", true, 0}),
                         [](const testing::TestParamInfo<Run>& info) { return std::string(info.param.label); });

} // namespace
