// Two updaters, each in a process of its own and played through the real
// dialog by drive_update, against one box program. While the first holds the
// box's WinUSB device, the second is refused at its first open and ends before
// it touches the box; the first completes, and the box's memory is the image's
// data, compared by srecord's srec_cmp.
//
// The first is held (SIGSTOP) from its download on until the second has
// ended, so that it still holds the device whatever the second's start-up
// takes; that it does is checked from its traces, not assumed from a margin.
#include "spawned_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2etest::SpawnedProgram;
using e2etest::waitUntil;

// Only against a hang: one update takes its 13 s of the worker's own pauses
// and what the machine adds.
constexpr std::chrono::seconds kHangBound = 240s;

int runTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& output)
{
    SpawnedProgram tool;
    if (!tool.start(program, arguments, output))
        return -1;
    return tool.waitForExit(kHangBound).value_or(-1);
}

// The log pane's lines as drive_update --log printed them.
std::vector<std::string> paneLines(const std::string& output)
{
    std::istringstream in(readWholeFile(output));
    std::vector<std::string> lines;
    const std::string mark = "  | ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mark, 0) == 0)
            lines.push_back(line.substr(mark.size()));
    return lines;
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The image's data records alone: srec_cmp takes the signed image's "# "
// header lines for no Intel HEX.
std::string dataRecordsOf(const std::string& image)
{
    std::istringstream in(readWholeFile(image));
    std::string records;
    for (std::string line; std::getline(in, line);)
        if (line.rfind('#', 0) != 0)
            records += line + "\n";
    return records;
}

// The current folder for the scope (drive_update runs in the image's folder).
class InFolder {
public:
    explicit InFolder(const std::string& folder) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(SecondInstance, IsRefusedWhileTheFirstHoldsTheBoxWhichTheFirstProgramsUndisturbed)
{
    const TempDir folder("k2nd");
    const std::string bus = folder.file("bus");
    const ScopedEnv busDir("WINPORT_BUS_DIR", bus);

    // The image: random bytes made Intel HEX by srec_cat, then signed.
    std::mt19937 generator(11);
    std::string data(20000, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    folder.write("data.bin", data);
    const std::string tools = folder.file("tools.out");
    ASSERT_EQ(runTool(SREC_CAT_PATH,
                      {folder.file("data.bin"), "-binary", "-offset", "0x08000000", "-o", folder.file("plain.hex"),
                       "-intel", "-output_block_size=32"},
                      tools),
              0)
        << readWholeFile(tools);
    const std::string image = folder.file("firmware.hex");
    ASSERT_EQ(runTool(MAKE_SIGNED_IMAGE_PATH,
                      {"--name", "TWO", "--major", "3", "--minor", "1", "--build", "4", "--day", "1", "--month", "2",
                       "--year", "2024", "--suffix", "x", "--build-string", "b7", folder.file("plain.hex"), image},
                      tools),
              0)
        << readWholeFile(tools);

    const std::string ready = folder.file("ready");
    const std::string dump = folder.file("dump.hex");
    const std::string boxLog = folder.file("boxsim.log");
    SpawnedProgram box;
    ASSERT_TRUE(box.start(BOXSIM_PATH, {"--bus", bus, "--name", "box0", "--ready-file", ready, "--dump", dump},
                          boxLog));
    ASSERT_TRUE(waitUntil(kHangBound, [&] { return std::filesystem::exists(ready) || !box.running(); }));
    ASSERT_TRUE(box.running()) << readWholeFile(boxLog);
    std::string devicePath = readWholeFile(ready);
    devicePath.erase(devicePath.find_last_not_of('\n') + 1);

    const InFolder inImageFolder(folder.path());
    const std::string firstOut = folder.file("first.out");
    const std::string firstTraces = folder.file("first-traces.log");
    SpawnedProgram first;
    ASSERT_TRUE(first.start(DRIVE_UPDATE_PATH, {"--log", "--traces", firstTraces, image}, firstOut));
    ASSERT_TRUE(waitUntil(kHangBound, [&] {
        return hasLineStartingWith(paneLines(firstOut), "Downloading...") || !first.running();
    }));
    ASSERT_TRUE(first.hold()) << "the first ended early:\n" << readWholeFile(firstOut);
    // Its channel was reopened for the download and the close after the reset
    // has not begun: it holds the box's device.
    ASSERT_EQ(countOf(readWholeFile(firstTraces), "lanebusClose: handle="), 1u) << readWholeFile(firstTraces);
    ASSERT_EQ(countOf(readWholeFile(boxLog), ": bootloader\n"), 1u) << readWholeFile(boxLog);

    const std::string secondOut = folder.file("second.out");
    const std::string secondTraces = folder.file("second-traces.log");
    SpawnedProgram second;
    ASSERT_TRUE(second.start(DRIVE_UPDATE_PATH, {"--log", "--traces", secondTraces, image}, secondOut));
    EXPECT_EQ(second.waitForExit(kHangBound), 1) << readWholeFile(secondOut);
    const std::vector<std::string> secondPane = paneLines(secondOut);
    const std::vector<std::string> refusedRun = {"Thread Started ",        "Opening File ... ", "File opened ",
                                                 "Starting download ... ", "usb_handle=-6",     "ERROR: Open failed (-6) "};
    ASSERT_GE(secondPane.size(), refusedRun.size()) << readWholeFile(secondOut);
    EXPECT_EQ(std::vector<std::string>(secondPane.end() - static_cast<std::ptrdiff_t>(refusedRun.size()),
                                       secondPane.end()),
              refusedRun)
        << readWholeFile(secondOut);
    // Refused by the device's one holder, with access denied.
    EXPECT_NE(readWholeFile(secondTraces).find("Failed to open driver-handle ('" + devicePath + "') = 5\n"),
              std::string::npos)
        << readWholeFile(secondTraces);

    first.resume();
    EXPECT_EQ(first.waitForExit(kHangBound), 0) << readWholeFile(firstOut);
    const std::vector<std::string> firstPane = paneLines(firstOut);
    ASSERT_FALSE(firstPane.empty());
    EXPECT_EQ(firstPane.back(), "Reconnected ");
    ASSERT_EQ(box.waitForExit(kHangBound, true), 0) << readWholeFile(boxLog);

    // Only the first told the box anything: one boot-loader session, one reset.
    const std::string events = readWholeFile(boxLog);
    EXPECT_EQ(countOf(events, ": bootloader\n"), 1u) << events;
    EXPECT_EQ(countOf(events, ": reset\n"), 1u) << events;
    EXPECT_EQ(countOf(events, "new session"), 0u) << events;

    const std::string imageData = folder.write("image-data.hex", dataRecordsOf(image));
    const std::string compared = folder.file("srec_cmp.out");
    EXPECT_EQ(runTool(SREC_CMP_PATH, {imageData, "-intel", dump, "-intel"}, compared), 0)
        << readWholeFile(compared);
}

} // namespace
