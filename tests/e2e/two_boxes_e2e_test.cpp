// Two box programs on one bus and the real update worker in this process,
// started for one of them. The chosen box comes back late after the
// boot-loader command, or not at all after the reset, while the other stays:
// the worker must program the chosen box, never the other, and report a box
// that does not come back as such.
//
// The chosen box is held away (boxsim --hold-returns) and let go (SIGUSR1)
// from the worker's sleep seam at a set sleep; each sleep waits for the
// boxes' logged state rather than for the clock, so what the worker finds on
// the bus at each of its tests is fixed.
#include "box_process.h"
#include "spawned_program.h"
#include "successful_run_lines.h"
#include "temp_dir.h"
#include "update_thread.h"

#include <lanebus/lanebus.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Only against a hang: the worker's sleeps take no time here.
constexpr std::chrono::seconds kHangBound = 120s;

struct TwoBoxCase {
    const char* name;
    int chosen;               // the channel id the update is started with
    std::size_t away;         // the worker's tests that find the chosen box away after the boot-loader command
    bool neverBackAfterReset; // the chosen box leaves for good on the reset command
};

void PrintTo(const TwoBoxCase& c, std::ostream* os)
{
    *os << c.name;
}

using workertest::kSuccessLines;

int runTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& output)
{
    e2etest::SpawnedProgram tool;
    if (!tool.start(program, arguments, output))
        return -1;
    return tool.waitForExit(kHangBound).value_or(-1);
}

class TwoBoxesTest : public ::testing::TestWithParam<TwoBoxCase> {
protected:
    // box0 and box1 on the test's bus, the chosen one with `chosenOptions`.
    void startBoxes(const std::vector<std::string>& chosenOptions)
    {
        for (int id = 0; id < 2; ++id) {
            const std::string name = "box" + std::to_string(id);
            std::vector<std::string> arguments{"--bus",          bus_, "--name", name, "--ready-file",
                                               folder_.file(name + ".ready"), "--dump", dumpOf(id),
                                               "--boot-delay",   "0",  "--reset-delay", "0"};
            if (id == GetParam().chosen)
                arguments.insert(arguments.end(), chosenOptions.begin(), chosenOptions.end());
            ASSERT_TRUE(boxes_[id].start(BOXSIM_PATH, arguments, folder_.file(name + ".ready"))) << name;
        }
    }

    std::string dumpOf(int id) const { return folder_.file("box" + std::to_string(id) + ".dump.hex"); }

    // An image of random data made by srec_cat; the worker reads no header.
    std::string makeImage()
    {
        std::mt19937 generator(7);
        std::string data(6000, '\0');
        for (char& c : data)
            c = static_cast<char>(generator());
        folder_.write("data.bin", data);
        const std::string image = folder_.file("fw.hex");
        const std::string output = folder_.file("srec_cat.out");
        EXPECT_EQ(runTool(SREC_CAT_PATH,
                          {folder_.file("data.bin"), "-binary", "-offset", "0x08000000", "-o", image, "-intel",
                           "-output_block_size=32"},
                          output),
                  0)
            << readWholeFile(output);
        return image;
    }

    // Runs one worker to its end, after the enumeration that "Start Update"
    // makes; its sleeps call `onSleep` with their index, counted from 0.
    std::vector<std::string> runWorker(const std::string& image, const std::function<void(std::size_t)>& onSleep)
    {
        lanebusEnumerate();
        const auto size = static_cast<std::int32_t>(std::filesystem::file_size(image));
        UpdateThread worker(nullptr, QString::fromStdString(image), GetParam().chosen, size);
        std::size_t sleeps = 0;
        worker.setSleeper([&](unsigned long) { onSleep(sleeps++); });
        std::vector<std::string> lines;
        std::mutex mutex;
        QObject::connect(&worker, &UpdateThread::debug_output, &worker, [&](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(text.toStdString());
        }, Qt::DirectConnection);
        worker.start();
        EXPECT_TRUE(worker.wait(static_cast<unsigned long>(std::chrono::milliseconds(kHangBound).count())));
        return lines;
    }

    // Ends both boxes, which write their dumps.
    void endBoxes()
    {
        for (boxtest::BoxProcess& box : boxes_)
            EXPECT_EQ(box.terminate(), 0);
    }

    // What the other box logged that a host told it: nothing, when all is well.
    std::vector<std::string> otherBoxTold() const
    {
        std::vector<std::string> told;
        for (const std::string& line : boxes_[1 - GetParam().chosen].log())
            for (const char* what : {"packet", "application data", "bootloader", "end-programming", "reset"})
                if (line.find(what) != std::string::npos) {
                    told.push_back(line);
                    break;
                }
        return told;
    }

    void expectChosenHoldsTheImage(const std::string& image)
    {
        const std::string output = folder_.file("srec_cmp.out");
        EXPECT_EQ(runTool(SREC_CMP_PATH, {image, "-intel", dumpOf(GetParam().chosen), "-intel"}, output), 0)
            << readWholeFile(output);
    }

    TempDir folder_{"k2box"};
    const std::string bus_ = folder_.file("bus");
    ScopedEnv busDir_{"WINPORT_BUS_DIR", bus_};
    boxtest::BoxProcess boxes_[2];
};

TEST_P(TwoBoxesTest, OnlyTheChosenBoxIsProgrammedAndItsAbsenceIsReported)
{
    const TwoBoxCase& c = GetParam();
    std::vector<std::string> options;
    if (c.away > 0)
        options.push_back("--hold-returns");
    if (c.neverBackAfterReset)
        options.push_back("--never-return-after-reset");
    startBoxes(options);
    ASSERT_FALSE(HasFailure());
    const std::string image = makeImage();
    boxtest::BoxProcess& chosen = boxes_[c.chosen];

    // Sleep 0 follows the boot-loader command and sleep 1 the close; each
    // further sleep comes before a further test. So sleep 1 + away is the last
    // before the test that finds the box back, sleep 2 + away the pause before
    // the reset, and sleep 4 + away the last before the first test after it.
    const std::vector<std::string> lines = runWorker(image, [&](std::size_t index) {
        if (index == 1) {
            EXPECT_TRUE(chosen.waitForLog(": left")) << "off the bus after the boot-loader command";
        }
        if (index == 1 + c.away) {
            if (c.away > 0) {
                EXPECT_TRUE(chosen.signal(SIGUSR1));
            }
            EXPECT_TRUE(chosen.waitForLog(": joined bootloader"));
        }
        if (index == 4 + c.away) {
            const bool settled = c.neverBackAfterReset ? chosen.waitForLog(": gone")
                                                       : chosen.waitForLog(": joined application", 2);
            EXPECT_TRUE(settled) << "gone or back after the reset";
        }
    });
    endBoxes();

    std::vector<std::string> expected = kSuccessLines;
    if (c.neverBackAfterReset) {
        expected.pop_back();
        expected.insert(expected.end(), 29, "Waiting for firmware to come up ...");
        expected.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    }
    expected.insert(expected.begin() + 6, c.away, "Waiting for bootloader to come up ...");
    EXPECT_EQ(lines, expected);
    expectChosenHoldsTheImage(image);
    EXPECT_EQ(otherBoxTold(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(E2e, TwoBoxesTest,
                         ::testing::Values(TwoBoxCase{"FirstChosenSlowToReturn", 0, 3, false},
                                           TwoBoxCase{"SecondChosenSlowToReturn", 1, 3, false},
                                           TwoBoxCase{"FirstChosenNeverBackAfterReset", 0, 0, true}),
                         [](const ::testing::TestParamInfo<TwoBoxCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
