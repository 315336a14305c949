// What the simulated box's flash takes in memory for an image written into it
// packet by packet (1009 data bytes each, as the updater sends them), and how
// long its dumps take: the Intel HEX text, and the HEX and binary dump files.
//
// Counters of BM_FlashWrite: flash_MiB_per_MiB, the flash's own account of
// its pages per MiB written (1 would be no overhead at all); peak_rss_MiB,
// this process's peak resident set (getrusage) once the image has been
// written, the benchmark's own memory included. It runs first: a peak only
// grows, so a later benchmark's figure would tell more of those before it.
//
// KOVA_BENCH_SMALL=1 shrinks the image from 16 MiB to 64 KiB so that CI can
// run every benchmark once in well under a second.

#include "bench_main.h"

#include "boxsim/box.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBase = 0x08000000;
constexpr std::size_t kPacketData = boxsim::kMaxPacketData;
constexpr double kMiB = 1024.0 * 1024.0;

std::uint64_t g_dataBytes = 0;
std::string g_folder; // scratch folder for the dump files

// The image as the box takes it: packet after packet of pseudo-random bytes.
boxsim::Flash programmed(std::uint64_t bytes)
{
    std::vector<std::uint8_t> packet(kPacketData);
    boxsim::Flash flash;
    std::uint32_t state = 12345;
    for (std::uint64_t done = 0; done < bytes; done += packet.size()) {
        for (std::uint8_t& byte : packet)
            byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(packet.size(), bytes - done));
        flash.write(kBase + static_cast<std::uint32_t>(done), packet.data(), size);
    }
    return flash;
}

const boxsim::Flash& image()
{
    static const boxsim::Flash flash = programmed(g_dataBytes);
    return flash;
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB; // ru_maxrss is in KiB
}

void BM_FlashWrite(benchmark::State& state)
{
    std::size_t allocated = 0;
    for (auto _ : state) {
        const boxsim::Flash flash = programmed(g_dataBytes);
        if (flash.size() != g_dataBytes)
            bench_main::fail(state, "the flash lost bytes");
        allocated = flash.bytesAllocated();
        benchmark::DoNotOptimize(allocated);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_dataBytes));
    state.counters["flash_MiB_per_MiB"] = static_cast<double>(allocated) / static_cast<double>(g_dataBytes);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_IntelHexText(benchmark::State& state)
{
    const boxsim::Flash& flash = image();
    for (auto _ : state) {
        const std::string text = boxsim::intelHexOf(flash);
        if (text.size() < 2 * g_dataBytes)
            bench_main::fail(state, "the HEX text is too short");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_dataBytes));
}

// Writes the dump once per iteration; a failed write ends the benchmark with its reason.
template <typename Write>
void dumpToFiles(benchmark::State& state, Write write)
{
    for (auto _ : state) {
        try {
            write(image());
        } catch (const std::exception& error) {
            bench_main::fail(state, error.what());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_dataBytes));
}

void BM_IntelHexFile(benchmark::State& state)
{
    const std::string path = g_folder + "/dump.hex";
    dumpToFiles(state, [&](const boxsim::Flash& flash) { boxsim::writeIntelHex(flash, path); });
}

void BM_BinarySegmentsFiles(benchmark::State& state)
{
    const std::string folder = g_folder + "/segments";
    dumpToFiles(state, [&](const boxsim::Flash& flash) { boxsim::writeBinarySegments(flash, folder); });
}

// The first measures the pages as they are made; the others dump one image made once.
BENCHMARK(BM_FlashWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntelHexText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntelHexFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinarySegmentsFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// No image file: the "image" is the size of the data, and a scratch folder for the dumps.
bool prepare(std::uint64_t dataBytes)
{
    g_dataBytes = dataBytes;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/boxsim-flash-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    g_folder = pattern;
    return true;
}

void cleanUp()
{
    if (g_folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
    g_folder.clear();
}

} // namespace

int main(int argc, char** argv)
{
    return bench_main::run(argc, argv, prepare, cleanUp, [] {
        benchmark::AddCustomContext("flash_data_bytes", std::to_string(g_dataBytes));
    });
}
