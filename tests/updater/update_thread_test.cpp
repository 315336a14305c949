// The update worker against a simulated box, through the real channel library
// and the simulated bus.
#include "update_thread.h"

#include "temp_dir.h"

#include <boxsim/box.h>
#include <hexfile/intel_hex_reader.h>
#include <lanebus/lanebus.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Reaches the packet writer's state, as the worker's run would set it.
struct UpdateThreadProbe {
    static void useChannel(UpdateThread& worker, int handle) { worker.usb_handle = handle; }
};

namespace {

using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A private bus folder and image folder for one test; the library reads the
// bus folder from the environment at each enumeration.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { lanebusEnumerate(); }
    void TearDown() override { boxes_.clear(); }

    boxsim::Box& addBox(const std::string& name, boxsim::BoxConfig config = {})
    {
        config.entryName = name;
        config.busDir = dir_ + "/bus";
        if (config.bootDelay == std::chrono::milliseconds(1000))
            config.bootDelay = 30ms;
        if (config.resetDelay == std::chrono::milliseconds(1000))
            config.resetDelay = 30ms;
        boxes_.push_back(std::make_unique<boxsim::Box>(config));
        boxes_.back()->start();
        return *boxes_.back();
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

    // Runs one worker to its end, after the enumeration that the dialog makes
    // before it starts one; `msPerSecond` shortens its sleeps.
    Run runWorker(const std::string& path, int channelId, unsigned long msPerSecond,
                  std::optional<std::int32_t> totalSize = std::nullopt)
    {
        lanebusEnumerate();
        const auto size = totalSize ? *totalSize : static_cast<std::int32_t>(
            path.empty() || !std::filesystem::exists(path) ? 0 : std::filesystem::file_size(path));
        UpdateThread worker(nullptr, QString::fromUtf8(path.c_str()), channelId, size);
        worker.setSleeper([msPerSecond](unsigned long seconds) { QThread::msleep(seconds * msPerSecond); });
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
    std::vector<std::unique_ptr<boxsim::Box>> boxes_;
};

const std::vector<std::string> kSuccessLines = {
    "Thread Started ",     "Opening File ... ",  "File opened ",
    "Starting download ... ", "usb_handle=0",    "Reset Box / Start Bootloader ... ",
    "Reconnected ",        "usb_handle=0",       "Connect command OK ",
    "Downloading... ",     "Download successfull ", "Sleep done ",
    "End Programming ",    "Reset Box ",         "Reconnected ",
};

TEST_F(WorkerTest, SuccessfulUpdateProgramsTheBox)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = makeImage("fw.hex", 70000, 0x08000000);
    const Run run = runWorker(image, 0, 60);

    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(box.flash(), independentReading(image, 0x08000000));
    ASSERT_TRUE(box.waitForMode(boxsim::Mode::Application, 2000ms));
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
    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0, 1);

    std::vector<std::string> expected(kSuccessLines.begin(), kSuccessLines.begin() + 6);
    expected.insert(expected.end(), 29, "Waiting for bootloader to come up ...");
    expected.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(lanebusOpen(0, 8), -1) << "no box listed any more";
}

TEST_F(WorkerTest, BoxNotBackAfterResetIsReported)
{
    boxsim::BoxConfig config;
    config.neverReturnAfterReset = true;
    addBox("box0", config);
    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0, 1);
    const auto reset = std::find(run.lines.begin(), run.lines.end(), "Reset Box ");
    ASSERT_NE(reset, run.lines.end());
    const std::vector<std::string> afterReset(reset + 1, run.lines.end());
    std::vector<std::string> expected(29, "Waiting for firmware to come up ...");
    expected.push_back("ERROR: Unable to reconnect - UPDATE FAILED ");
    EXPECT_EQ(afterReset, expected);
}

TEST_F(WorkerTest, ReopenRefusedEndsTheRun)
{
    // The chosen box leaves for good; the one that takes its id refuses its pipes.
    boxsim::BoxConfig leaving;
    leaving.interfaceClass = simbus::InterfaceClass::PipeDriver;
    leaving.neverReturnAfterBootloader = true;
    addBox("box0", leaving);
    boxsim::BoxConfig refusing;
    refusing.interfaceClass = simbus::InterfaceClass::PipeDriver;
    refusing.refuseOpen = true;
    addBox("box1", refusing);

    const Run run = runWorker(makeImage("fw.hex", 100, 0), 0, 1);
    ASSERT_GE(run.lines.size(), 9u);
    EXPECT_EQ(run.lines[6], "Reconnected ");
    EXPECT_EQ(run.lines[7], "usb_handle=-6");
    EXPECT_EQ(run.lines[8], "ERROR: Unable to connect - UPDATE FAILED ");
    EXPECT_EQ(run.lines.size(), 9u);
}

TEST_F(WorkerTest, ChecksumErrorMidImageStopsBeforeEndProgramming)
{
    boxsim::Box& box = addBox("box0");
    // Three records; the third has a wrong checksum (last digit changed).
    const std::string image = dir_ + "/bad.hex";
    writeFile(image, ":0400000001020304F2\n:0400040005060708DE\n:04000800090A0B0CCB\n:00000001FF\n");
    const Run run = runWorker(image, 0, 1);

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
    const Run run = runWorker(image, 0, 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().rfind("ERROR: Download failed (rc=5 line=", 0), 0u) << run.lines.back();
    EXPECT_EQ(box.counts().packetsAccepted, 2u);
    EXPECT_EQ(box.counts().endProgrammingCommands, 0u);
}

TEST_F(WorkerTest, EmptyPathReportsTheFileAndTouchesNoBox)
{
    boxsim::Box& box = addBox("box0");
    const Run run = runWorker("", 0, 1);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Thread Started ", "Opening File ... ",
                                                   "Error: Unable to open file ''\n"}));
    EXPECT_EQ(box.counts().applicationWrites, 0u);
    EXPECT_EQ(box.counts().bootloaderCommands, 0u);
}

TEST_F(WorkerTest, OpenFailureLineKeepsThePathAsItIs)
{
    const std::string path = dir_ + "/<m\xC3\xBC>.hex";
    const Run run = runWorker(path, 0, 1);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[2], "Error: Unable to open file '" + path + "'\n");
}

TEST_F(WorkerTest, ChannelIdOneNeedsTwoBoxes)
{
    {
        addBox("box0");
        const Run run = runWorker(makeImage("fw.hex", 100, 0), 1, 1);
        ASSERT_EQ(run.lines.size(), 6u);
        EXPECT_EQ(run.lines[4], "usb_handle=-1");
        EXPECT_EQ(run.lines[5], "ERROR: Open failed (-1) ");
    }
    boxsim::Box& second = addBox("box1");
    const std::string image = makeImage("fw2.hex", 3000, 0x20000, 2);
    const Run run = runWorker(image, 1, 60);
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(second.flash(), independentReading(image, 0x20000));
    EXPECT_TRUE(boxes_.front()->flash().empty()) << "the first box was left alone";
}

TEST_F(WorkerTest, ImageWithoutDataStillEndsProgramming)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = dir_ + "/empty.hex";
    writeFile(image, "# FIRMWARE_NAME: none\n:00000001FF\n");
    const Run run = runWorker(image, 0, 60);
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_EQ(box.counts().packetsAccepted, 0u);
    EXPECT_EQ(box.counts().endProgrammingCommands, 1u);
}

TEST_F(WorkerTest, ImageThatWasEmptyWhenStartedReportsNoProgressButDownloads)
{
    boxsim::Box& box = addBox("box0");
    const std::string image = makeImage("fw.hex", 4000, 0x100);
    const Run run = runWorker(image, 0, 60, 0);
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
        ASSERT_TRUE(box_->waitForMode(boxsim::Mode::BootLoader, 2000ms));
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
    const std::string bus = dir_ + "/bus";
    std::vector<std::string> args = {BOXSIM_PATH,  "--bus", bus, "--name", "box0", "--dump", dump,
                                     "--ready-file", ready, "--boot-delay", "500", "--reset-delay", "500"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, BOXSIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(std::filesystem::exists(ready));

    const auto start = std::chrono::steady_clock::now();
    const Run run = runWorker(image, 0, 1000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.lines, kSuccessLines);
    EXPECT_LT(took, 25s);

    // Told to end, the box writes what it was programmed with.
    kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
        QThread::msleep(10);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "boxsim did not end";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);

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
