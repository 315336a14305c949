// The update worker against a simulated box, through the real channel library
// and the simulated bus.
#include "update_thread.h"

#include "bad_record.h"
#include "box_process.h"
#include "fifo_with_writer.h"
#include "paced_boxes.h"
#include "successful_run_lines.h"
#include "temp_dir.h"

#include <boxsim/box.h>
#include <hexfile/intel_hex_reader.h>
#include <lanebus/lanebus.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>


// Reaches the packet writer's state, as the worker's run would set it.
struct UpdateThreadProbe {
    static void useChannel(UpdateThread& worker, int handle) { worker.usb_handle = handle; }
    static void useProgress(UpdateThread& worker, IntelHexReader* reader, std::int32_t totalSize,
                            int lastProgress)
    {
        worker.reader = reader;
        worker.total_size = totalSize;
        worker.last_progress = lastProgress;
    }
};

namespace {

using namespace std::chrono_literals;

// Only against a hang: what a test waits for comes by itself.
constexpr std::chrono::milliseconds kHangBound = 60s;

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A private bus folder and image folder for one test; the library reads the
// bus folder from the environment at each enumeration. The worker's sleeps
// wait for the test's boxes to settle instead of for the clock.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { lanebusEnumerate(); }
    void TearDown() override
    {
        EXPECT_EQ(boxes_.problems(), std::vector<std::string>{});
        boxes_.clear();
    }

    boxsim::Box& addBox(const std::string& name, boxsim::BoxConfig config = {})
    {
        config.entryName = name;
        config.busDir = dir_ + "/bus";
        config.bootDelay = 30ms;
        config.resetDelay = 30ms;
        return boxes_.add(config);
    }

    // An image made by srec_cat from random data at `address`, with extended
    // linear address records; returns its path.
    std::string makeImage(const std::string& name, std::size_t size, std::uint32_t address,
                          unsigned seed = 1)
    {
        std::mt19937 gen(seed);
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(gen());
        const std::string bin = dir_ + "/" + name + ".bin";
        const std::string hex = dir_ + "/" + name;
        writeFile(bin, data);
        char command[1024];
        std::snprintf(command, sizeof command,
                      "%s '%s' -binary -offset 0x%X -o '%s' -intel -output_block_size=32 2>&1",
                      SREC_CAT_PATH, bin.c_str(), address, hex.c_str());
        EXPECT_EQ(std::system(command), 0) << command;
        return hex;
    }

    // srec_cat's own reading of the image, as address -> byte.
    boxsim::Flash independentReading(const std::string& hex, std::uint32_t base)
    {
        const std::string bin = hex + ".back.bin";
        char command[1024];
        std::snprintf(command, sizeof command, "%s '%s' -intel -offset -0x%X -o '%s' -binary 2>&1",
                      SREC_CAT_PATH, hex.c_str(), base, bin.c_str());
        EXPECT_EQ(std::system(command), 0) << command;
        const std::string bytes = readWholeFile(bin);
        boxsim::Flash flash;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            flash[base + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
        return flash;
    }

    struct Run {
        std::vector<std::string> lines;
        std::vector<int> progress;
    };

    enum class Seconds { Paced, Real };

    // Runs one worker to its end, after the enumeration that the dialog makes
    // before it starts one.
    Run runWorker(const std::string& path, int channelId, Seconds seconds = Seconds::Paced,
                  std::optional<std::int32_t> totalSize = std::nullopt)
    {
        lanebusEnumerate();
        const auto size = totalSize ? *totalSize : static_cast<std::int32_t>(
            path.empty() || !std::filesystem::exists(path) ? 0 : std::filesystem::file_size(path));
        UpdateThread worker(nullptr, QString::fromUtf8(path.c_str()), channelId, size);
        if (seconds == Seconds::Paced)
            worker.setSleeper(boxes_.sleeper());
        Run run;
        std::mutex mutex;
        QObject::connect(&worker, &UpdateThread::debug_output, &worker, [&](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex);
            run.lines.push_back(text.toStdString());
        }, Qt::DirectConnection);
        QObject::connect(&worker, &UpdateThread::bytes_loaded, &worker, [&](int n) {
            std::lock_guard<std::mutex> lock(mutex);
            run.progress.push_back(n);
        }, Qt::DirectConnection);
        worker.start();
        EXPECT_TRUE(worker.wait(120000));
        return run;
    }

    TempDir folder_{"kwork"};
    const std::string dir_ = folder_.path();
    ScopedEnv busDir_{"WINPORT_BUS_DIR", dir_ + "/bus"};
    boxtest::PacedBoxes boxes_;
};

using workertest::kSuccessLines;

TEST_F(WorkerTest, SuccessfulUpdateProgramsTheBox)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = makeImage("fw.hex", 70000, 0x08000000);
    const Run run = runWorker(image, 0);

    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(box.flash(), independentReading(image, 0x08000000));
    ASSERT_TRUE(box.waitForMode(boxsim::Mode::Application, kHangBound));
    const boxsim::Counts counts = box.counts();
    EXPECT_EQ(counts.bootloaderCommands, 1u);
    EXPECT_EQ(counts.endProgrammingCommands, 1u);
    EXPECT_EQ(counts.resetCommands, 1u);
    EXPECT_EQ(counts.packetsRefused, 0u);

    // Progress: character counts whose per-mille value changes each time, then the file size.
    const auto size = static_cast<int>(std::filesystem::file_size(image));
    ASSERT_GE(run.progress.size(), 2u);
    EXPECT_EQ(run.progress.back(), size);
    int lastPerMille = 0;
    for (std::size_t i = 0; i + 1 < run.progress.size(); ++i) {
        const int perMille = static_cast<int>(static_cast<long long>(run.progress[i]) * 1000 / size);
        EXPECT_NE(perMille, lastPerMille) << "emitted without a change at " << i;
        EXPECT_GT(perMille, lastPerMille);
        lastPerMille = perMille;
    }
    EXPECT_LE(run.progress.size(), 1001u);
}

TEST_F(WorkerTest, BoxThatNeverReturnsGivesUpAfterThirtyTests)
{
    boxsim::BoxConfig config;
    config.neverReturnAfterBootloader = true;
    addBox("box0", config);
    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0);

    std::vector<std::string> expected(kSuccessLines.begin(), kSuccessLines.begin() + 6);
    expected.insert(expected.end(), 29, "Waiting for bootloader to come up ...");
    expected.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(boxes_.sleeps(), std::vector<unsigned long>(31, 2)) << "2 s, 2 s, then 2 s before each retry";
    EXPECT_EQ(lanebusOpen(0, 8), -1) << "no box listed any more";
}

TEST_F(WorkerTest, BoxNotBackAfterResetIsReported)
{
    boxsim::BoxConfig config;
    config.neverReturnAfterReset = true;
    addBox("box0", config);
    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0);
    const auto reset = std::find(run.lines.begin(), run.lines.end(), "Reset Box ");
    ASSERT_NE(reset, run.lines.end());
    const std::vector<std::string> afterReset(reset + 1, run.lines.end());
    std::vector<std::string> expected(29, "Waiting for firmware to come up ...");
    expected.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    EXPECT_EQ(afterReset, expected);
    std::vector<unsigned long> sleeps = {2, 2, 5};
    sleeps.insert(sleeps.end(), 31, 2);
    EXPECT_EQ(boxes_.sleeps(), sleeps);
}

// The box stays away for a number of the worker's tests, after the boot-loader
// command and after the reset; the test lets it come back from the worker's
// sleep, so the waiting lines and the sleeps of the run are fixed.
struct LateReturnCase {
    const char* name;
    std::size_t afterBootLoader; // tests that find the box still away
    std::size_t afterReset;
};

void PrintTo(const LateReturnCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerLateReturnTest : public WorkerTest, public ::testing::WithParamInterface<LateReturnCase> {};

TEST_P(WorkerLateReturnTest, WaitsTwoSecondsBeforeEachFurtherTest)
{
    const std::size_t boot = GetParam().afterBootLoader;
    const std::size_t reset = GetParam().afterReset;
    boxsim::Box& box = addBox("box0");
    const std::string image = makeImage("fw.hex", 500, 0x4000);
    // Sleep i: 0 after the command, 1 after the close, then one before each
    // further test; 2 + boot is the pause before end programming and reset.
    box.holdReturns(boot > 0);
    boxes_.onSleep([&box, boot, reset](std::size_t index, unsigned long) {
        if (boot > 0 && index == 1 + boot)
            box.holdReturns(false);
        if (reset > 0 && index == 2 + boot)
            box.holdReturns(true);
        if (reset > 0 && index == 4 + boot + reset)
            box.holdReturns(false);
    });
    const Run run = runWorker(image, 0);

    std::vector<std::string> lines = kSuccessLines;
    lines.insert(lines.end() - 1, reset, "Waiting for firmware to come up ...");
    lines.insert(lines.begin() + 6, boot, "Waiting for bootloader to come up ...");
    EXPECT_EQ(run.lines, lines);
    std::vector<unsigned long> sleeps = {2, 2};
    sleeps.insert(sleeps.end(), boot, 2);
    sleeps.insert(sleeps.end(), {5, 2, 2});
    sleeps.insert(sleeps.end(), reset, 2);
    EXPECT_EQ(boxes_.sleeps(), sleeps);
    EXPECT_EQ(box.flash(), independentReading(image, 0x4000));
    EXPECT_EQ(box.counts().resets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerLateReturnTest,
                         ::testing::Values(LateReturnCase{"BackAtOnce", 0, 0},
                                           LateReturnCase{"OneLateBootLoader", 1, 0},
                                           LateReturnCase{"LateBootLoaderAndFirmware", 3, 2},
                                           LateReturnCase{"LateFirmware", 0, 1}),
                         [](const ::testing::TestParamInfo<LateReturnCase>& info) {
                             return std::string(info.param.name);
                         });

// Two boxes on the bus. While the chosen box is away, the other one moves
// into its place in the list or alone keeps the count above its id: it must
// not be taken for the chosen one.
struct TwoBoxCase {
    const char* name;
    int chosen; // the channel id the update is started with
};

void PrintTo(const TwoBoxCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerTwoBoxesTest : public WorkerTest, public ::testing::WithParamInterface<TwoBoxCase> {
protected:
    // box0 and box1, the chosen one made with `config`.
    void addBoxes(const boxsim::BoxConfig& config = {})
    {
        const int chosen = GetParam().chosen;
        boxsim::Box& box0 = addBox("box0", chosen == 0 ? config : boxsim::BoxConfig{});
        boxsim::Box& box1 = addBox("box1", chosen == 1 ? config : boxsim::BoxConfig{});
        chosen_ = chosen == 0 ? &box0 : &box1;
        other_ = chosen == 0 ? &box1 : &box0;
    }

    boxsim::Box* chosen_ = nullptr;
    boxsim::Box* other_ = nullptr;
};

TEST_P(WorkerTwoBoxesTest, ChosenBoxSlowToReturnIsTheOneProgrammed)
{
    constexpr std::size_t kAway = 3; // tests that find the chosen box away
    addBoxes();
    boxsim::Box& chosen = *chosen_;
    const std::string image = makeImage("fw.hex", 3000, 0x4000);
    // Sleep 1 + kAway comes before the test that finds it back (see WorkerLateReturnTest).
    chosen.holdReturns(true);
    boxes_.onSleep([&chosen](std::size_t index, unsigned long) {
        if (index == 1 + kAway)
            chosen.holdReturns(false);
    });
    const Run run = runWorker(image, GetParam().chosen);

    std::vector<std::string> lines = kSuccessLines;
    lines.insert(lines.begin() + 6, kAway, "Waiting for bootloader to come up ...");
    EXPECT_EQ(run.lines, lines);
    EXPECT_EQ(chosen.flash(), independentReading(image, 0x4000));
    EXPECT_EQ(chosen.counts().resets, 1u);
    EXPECT_EQ(other_->log(), std::vector<std::string>{"joined application"}) << "the other box was told nothing";
}

TEST_P(WorkerTwoBoxesTest, ChosenBoxNotBackAfterResetIsReported)
{
    boxsim::BoxConfig config;
    config.neverReturnAfterReset = true;
    addBoxes(config);
    const std::string image = makeImage("fw.hex", 3000, 0x4000);
    const Run run = runWorker(image, GetParam().chosen);

    const auto reset = std::find(run.lines.begin(), run.lines.end(), "Reset Box ");
    ASSERT_NE(reset, run.lines.end());
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(), reset + 1),
              std::vector<std::string>(kSuccessLines.begin(), kSuccessLines.end() - 1));
    std::vector<std::string> afterReset(29, "Waiting for firmware to come up ...");
    afterReset.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    EXPECT_EQ(std::vector<std::string>(reset + 1, run.lines.end()), afterReset);
    EXPECT_EQ(chosen_->flash(), independentReading(image, 0x4000));
    EXPECT_EQ(chosen_->mode(), boxsim::Mode::Gone);
    EXPECT_EQ(other_->log(), std::vector<std::string>{"joined application"}) << "the other box was told nothing";
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerTwoBoxesTest,
                         ::testing::Values(TwoBoxCase{"FirstChosen", 0}, TwoBoxCase{"SecondChosen", 1}),
                         [](const ::testing::TestParamInfo<TwoBoxCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WorkerTest, ReopenRefusedEndsTheRun)
{
    // The chosen box leaves for good and a box plugged in meanwhile makes the
    // count whole again; the one that takes the chosen box's id refuses its pipes.
    boxsim::BoxConfig leaving;
    leaving.interfaceClass = simbus::InterfaceClass::PipeDriver;
    leaving.neverReturnAfterBootloader = true;
    addBox("box0", leaving);
    boxsim::BoxConfig refusing;
    refusing.interfaceClass = simbus::InterfaceClass::PipeDriver;
    refusing.refuseOpen = true;
    addBox("box1", refusing);
    boxes_.onSleep([this](std::size_t index, unsigned long) {
        if (index == 1) {
            boxsim::BoxConfig plugged;
            plugged.interfaceClass = simbus::InterfaceClass::PipeDriver;
            addBox("box2", plugged);
        }
    });

    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0);
    ASSERT_GE(run.lines.size(), 9u);
    EXPECT_EQ(run.lines[6], "Reconnected ");
    EXPECT_EQ(run.lines[7], "usb_handle=-6");
    EXPECT_EQ(run.lines[8], "ERROR: Unable to connect - UPDATE FAILED ");
    EXPECT_EQ(run.lines.size(), 9u);
}

// A box whose device refuses to be opened: the first open fails as a whole,
// and the run ends before anything is written to the box, over either transport.
class WorkerOpenRefusedTest : public WorkerTest,
                              public ::testing::WithParamInterface<simbus::InterfaceClass> {};

TEST_P(WorkerOpenRefusedTest, EndsTheRunBeforeTheBoxIsTouched)
{
    boxsim::BoxConfig refusing;
    refusing.interfaceClass = GetParam();
    refusing.refuseOpen = true;
    boxsim::Box& box = addBox("box0", refusing);

    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0);
    std::vector<std::string> expected(kSuccessLines.begin(), kSuccessLines.begin() + 4);
    expected.insert(expected.end(), {"usb_handle=-6", "ERROR: Open failed (-6) "});
    EXPECT_EQ(run.lines, expected);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_TRUE(boxes_.sleeps().empty()) << "no wait for a box that was never told anything";
    const boxsim::Counts counts = box.counts();
    EXPECT_EQ(counts.bootloaderCommands, 0u);
    EXPECT_EQ(counts.applicationWrites, 0u);
    EXPECT_EQ(counts.ignoredCommands, 0u);
    EXPECT_EQ(box.mode(), boxsim::Mode::Application);
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerOpenRefusedTest,
                         ::testing::Values(simbus::InterfaceClass::WinUsb, simbus::InterfaceClass::PipeDriver),
                         [](const ::testing::TestParamInfo<simbus::InterfaceClass>& info) {
                             return std::string(info.param == simbus::InterfaceClass::WinUsb ? "WinUsb"
                                                                                              : "PipeDriver");
                         });

TEST_F(WorkerTest, ChecksumErrorMidImageStopsBeforeEndProgramming)
{
    boxsim::Box& box = addBox("box0");
    // Three records; the third has a wrong checksum (last digit changed).
    const std::string image = dir_ + "/bad.hex";
    writeFile(image, ":0400000001020304F2\n:0400040005060708DE\n:04000800090A0B0CCB\n:00000001FF\n");
    const Run run = runWorker(image, 0);

    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "ERROR: Download failed (rc=3 line=2 pos=59) !!! ");
    const boxsim::Flash flash = box.flash();
    EXPECT_EQ(flash.size(), 8u) << "the two records before the bad one reached the box";
    EXPECT_EQ(box.counts().endProgrammingCommands, 0u);
    EXPECT_EQ(box.counts().resetCommands, 0u);
    // The failed run let go of the box: its slot is free and the box can be opened again.
    const int handle = lanebusOpen(0, 8);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(lanebusClose(handle), 0);
}

TEST_F(WorkerTest, FailedPacketWriteStopsWithResult5)
{
    boxsim::BoxConfig config;
    config.failWriteNumber = 3;
    boxsim::Box& box = addBox("box0", config);
    const std::string image = makeImage("fw.hex", 32 * 10, 0x1000);
    const Run run = runWorker(image, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().rfind("ERROR: Download failed (rc=5 line=", 0), 0u) << run.lines.back();
    EXPECT_EQ(box.counts().packetsAccepted, 2u);
    EXPECT_EQ(box.counts().endProgrammingCommands, 0u);
}

// A download that breaks off leaves the box in boot-loader mode, in the middle
// of a session. A later update in the same process must still program it: its
// boot-loader command starts the box afresh.
struct RetryCase {
    const char* name;
    std::uint32_t failWrite;   // boxsim::BoxConfig::failWriteNumber
    std::uint32_t unplugAfter; // boxsim::BoxConfig::unplugAfterPackets
    bool badRecord;            // the first run's image has a bad checksum in its 41st data record
    const char* failure;       // how the first run's last line starts
    std::uint8_t brokenAt;     // the sequence number the box expected when the retry began
};

void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerRetryTest : public WorkerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WorkerRetryTest, ASecondUpdateProgramsTheImage)
{
    const RetryCase& c = GetParam();
    boxsim::BoxConfig config;
    config.failWriteNumber = c.failWrite;
    config.unplugAfterPackets = c.unplugAfter;
    boxsim::Box& box = addBox("box0", config);
    // 100 records of 32 bytes, so each one is a packet.
    const std::string image = makeImage("fw.hex", 3200, 0x08000000);
    std::string first = image;
    if (c.badRecord)
        first = folder_.write("bad.hex", boxtest::withBadChecksum(readWholeFile(image), 40));

    const Run broken = runWorker(first, 0);
    ASSERT_FALSE(broken.lines.empty());
    EXPECT_EQ(broken.lines.back().rfind(c.failure, 0), 0u) << broken.lines.back();
    const auto settled = [](const boxsim::Status& s) { return !s.inTransit; };
    ASSERT_TRUE(box.waitUntil(settled, kHangBound));
    ASSERT_EQ(box.mode(), boxsim::Mode::BootLoader);
    EXPECT_EQ(box.status().expectedSequence, c.brokenAt);
    EXPECT_EQ(box.counts().endProgrammingCommands, 0u);

    const Run retry = runWorker(image, 0);
    EXPECT_EQ(retry.lines, kSuccessLines);
    EXPECT_EQ(box.flash(), independentReading(image, 0x08000000));
    ASSERT_TRUE(box.waitForMode(boxsim::Mode::Application, kHangBound));
    const boxsim::Counts counts = box.counts();
    EXPECT_EQ(counts.sessionRestarts, 1u);
    EXPECT_EQ(counts.resets, 1u);
    const std::vector<std::string> log = box.log();
    const std::string restart =
        "bootloader: new session (expected sequence was " + std::to_string(c.brokenAt) + ")";
    const auto restarted = std::find(log.begin(), log.end(), restart);
    ASSERT_NE(restarted, log.end());
    EXPECT_EQ(std::count_if(restarted, log.end(), [](const std::string& e) { return e.rfind("packet seq=", 0) == 0; }),
              100) << "the whole image again, from sequence 0";
    EXPECT_EQ(std::count_if(restarted, log.end(), [](const std::string& e) { return e.rfind("refused", 0) == 0; }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerRetryTest,
    ::testing::Values(RetryCase{"FailedPacketWrite", 41, 0, false, "ERROR: Download failed (rc=5 line=", 40},
                      // Back in boot-loader mode with a session of its own, as after the cable was plugged in again.
                      RetryCase{"BoxUnpluggedMidImage", 0, 40, false, "ERROR: Download failed (rc=5 line=", 0},
                      RetryCase{"BadRecordMidImage", 0, 0, true, "ERROR: Download failed (rc=3 line=", 40}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, EmptyPathReportsTheFileAndTouchesNoBox)
{
    boxsim::Box& box = addBox("box0");
    const Run run = runWorker("", 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Thread Started ", "Opening File ... ",
                                                   "Error: Unable to open file ''\n"}));
    EXPECT_EQ(box.counts().applicationWrites, 0u);
    EXPECT_EQ(box.counts().bootloaderCommands, 0u);
}

// The image chosen was swapped for a FIFO before the update: the worker
// neither waits for a writer nor reads it, and touches no box.
TEST_F(WorkerTest, FifoInPlaceOfTheImageReportsTheFileAndTouchesNoBox)
{
    boxsim::Box& box = addBox("box0");
    const FifoWithWriter fifo(dir_ + "/fw.hex");
    const Run run = runWorker(fifo.path(), 0, Seconds::Paced, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Thread Started ", "Opening File ... ",
                                                   "Error: Unable to open file '" + fifo.path() + "'\n"}));
    EXPECT_EQ(box.counts().applicationWrites, 0u);
    EXPECT_EQ(box.counts().bootloaderCommands, 0u);
}

TEST_F(WorkerTest, OpenFailureLineKeepsThePathAsItIs)
{
    const std::string path = dir_ + "/<m\xC3\xBC>.hex";
    const Run run = runWorker(path, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[2], "Error: Unable to open file '" + path + "'\n");
}

TEST_F(WorkerTest, ChannelIdOneNeedsTwoBoxes)
{
    {
        addBox("box0");
        const Run run = runWorker(makeImage("fw.hex", 100, 0), 1);
        ASSERT_EQ(run.lines.size(), 6u);
        EXPECT_EQ(run.lines[4], "usb_handle=-1");
        EXPECT_EQ(run.lines[5], "ERROR: Open failed (-1) ");
    }
    boxsim::Box& second = addBox("box1");
    const std::string image = makeImage("fw2.hex", 3000, 0x20000, 2);
    const Run run = runWorker(image, 1);
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(second.flash(), independentReading(image, 0x20000));
    EXPECT_TRUE(boxes_.at(0).flash().empty()) << "the first box was left alone";
}

TEST_F(WorkerTest, ImageWithoutDataStillEndsProgramming)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = dir_ + "/empty.hex";
    writeFile(image, "# FIRMWARE_NAME: none\n:00000001FF\n");
    const Run run = runWorker(image, 0);
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(box.counts().packetsAccepted, 0u);
    EXPECT_EQ(box.counts().endProgrammingCommands, 1u);
}

TEST_F(WorkerTest, ImageThatWasEmptyWhenStartedReportsNoProgressButDownloads)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = makeImage("fw.hex", 4000, 0x100);
    const Run run = runWorker(image, 0, Seconds::Paced, 0);
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(run.progress, std::vector<int>{0}) << "only the final value, the total size";
    EXPECT_EQ(box.flash().size(), 4000u);
}

// The packet writer on a channel of the test's own, to a box in boot-loader mode.
class PacketWriterTest : public WorkerTest {
protected:
    void SetUp() override
    {
        WorkerTest::SetUp();
        box_ = &addBox("box0");
        lanebusEnumerate();
        int handle = lanebusOpen(0, 8);
        const std::uint8_t bootloader[2] = {0x10, 0x02};
        ASSERT_EQ(lanebusWrite(handle, bootloader, 2), 0);
        lanebusClose(handle);
        ASSERT_TRUE(box_->waitForMode(boxsim::Mode::BootLoader, kHangBound));
        lanebusEnumerate();
        handle_ = lanebusOpen(0, 8);
        ASSERT_GE(handle_, 0);
        UpdateThreadProbe::useChannel(worker_, handle_);
    }
    void TearDown() override
    {
        lanebusClose(handle_);
        WorkerTest::TearDown();
    }

    std::vector<std::string> packetEvents() const
    {
        std::vector<std::string> packets;
        for (const std::string& event : box_->log())
            if (event.rfind("packet ", 0) == 0)
                packets.push_back(event);
        return packets;
    }

    boxsim::Box* box_ = nullptr;
    int handle_ = -1;
    UpdateThread worker_{nullptr, QString(), 0, 0};
};

TEST_F(PacketWriterTest, BlockLongerThanOnePacketIsSplitAt1009)
{
    std::vector<std::uint8_t> data(1010);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(UpdateThread::write_data_record(&worker_, 0x100, 1010, data.data()), 0);
    EXPECT_EQ(packetEvents(), (std::vector<std::string>{"packet seq=0 addr=0x00000100 n=1009",
                                                        "packet seq=1 addr=0x000004F1 n=1"}));
    const boxsim::Flash flash = box_->flash();
    ASSERT_EQ(flash.size(), 1010u);
    EXPECT_EQ(flash.at(0x100 + 1009), data[1009]);
}

TEST_F(PacketWriterTest, SequenceWrapsSoThe257thPacketCarriesZero)
{
    const std::uint8_t byte = 0xAB;
    for (std::uint32_t i = 0; i < 257; ++i)
        ASSERT_EQ(UpdateThread::write_data_record(&worker_, i, 1, &byte), 0) << "packet " << i;
    const auto packets = packetEvents();
    ASSERT_EQ(packets.size(), 257u);
    EXPECT_EQ(packets[255], "packet seq=255 addr=0x000000FF n=1");
    EXPECT_EQ(packets[256], "packet seq=0 addr=0x00000100 n=1");
}

// The progress report after each packet: the reader's character count, only
// when its per-mille of the total size changed, whether the write went through or not.
struct ProgressCase {
    const char* name;
    std::int32_t totalSize;
    std::int32_t characters;
    int lastProgress;
    bool writeFails;
    std::vector<int> reported;
};

void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketProgressTest : public PacketWriterTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(PacketProgressTest, ReportsTheCountWhenThePerMilleChanges)
{
    const ProgressCase& c = GetParam();
    IntelHexReader reader("unused.hex");
    reader.charCount = c.characters;
    UpdateThreadProbe::useProgress(worker_, &reader, c.totalSize, c.lastProgress);
    std::vector<int> reported;
    const QMetaObject::Connection connection = QObject::connect(
        &worker_, &UpdateThread::bytes_loaded, &worker_, [&reported](int n) { reported.push_back(n); },
        Qt::DirectConnection);
    if (c.writeFails)
        lanebusClose(handle_);
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(UpdateThread::write_data_record(&worker_, 0x10, 1, &byte), c.writeFails ? -4 : 0);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(packetEvents().size(), c.writeFails ? 0u : 1u);
    QObject::disconnect(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Worker, PacketProgressTest,
    ::testing::Values(ProgressCase{"Count99Of100000IsStillZero", 100000, 99, 0, false, {}},
                      ProgressCase{"Count100Of100000IsOnePerMille", 100000, 100, 0, false, {100}},
                      ProgressCase{"FailedWriteStillReports", 100000, 100, 0, true, {100}},
                      ProgressCase{"FailedWriteWithoutChange", 100000, 99, 0, true, {}},
                      ProgressCase{"SamePerMilleAsLastReported", 100000, 199, 1, false, {}},
                      ProgressCase{"AnyChangeCounts", 100000, 100, 5, false, {100}},
                      ProgressCase{"NoTotalSize", 0, 100, 0, false, {}}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

TEST_F(PacketWriterTest, FailedWriteEndsTheRecordWithTheChannelResult)
{
    lanebusClose(handle_);
    std::vector<std::uint8_t> data(2000, 1);
    EXPECT_EQ(UpdateThread::write_data_record(&worker_, 0, 2000, data.data()), -4);
    EXPECT_TRUE(packetEvents().empty());
}

// The box in another process, the worker sleeping real seconds: what a user sees.
TEST_F(WorkerTest, RealSecondsAgainstABoxProcess)
{
    const std::string image = makeImage("fw.hex", 20000, 0x08000000);
    const std::string dump = dir_ + "/dump.hex";
    const std::string ready = dir_ + "/ready";
    boxtest::BoxProcess box;
    ASSERT_TRUE(box.start(BOXSIM_PATH,
                          {"--bus", dir_ + "/bus", "--name", "box0", "--dump", dump, "--ready-file", ready,
                           "--boot-delay", "500", "--reset-delay", "500"},
                          ready));

    const auto start = std::chrono::steady_clock::now();
    const Run run = runWorker(image, 0, Seconds::Real);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.lines, kSuccessLines);
    // The 13 whole seconds of its pauses were slept; the lines tell which pauses.
    EXPECT_GE(took, 13s);

    // Told to end, the box writes what it was programmed with.
    ASSERT_EQ(box.terminate(), 0);

    boxsim::Flash dumped;
    IntelHexReader reader(dump.c_str());
    reader.userData = &dumped;
    reader.callback = [](void* user, std::uint32_t address, int length, const std::uint8_t* bytes) {
        auto& flash = *static_cast<boxsim::Flash*>(user);
        for (int i = 0; i < length; ++i)
            flash[address + static_cast<std::uint32_t>(i)] = bytes[i];
        return 0;
    };
    ASSERT_EQ(reader.run(), 0);
    EXPECT_EQ(dumped, independentReading(image, 0x08000000));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
