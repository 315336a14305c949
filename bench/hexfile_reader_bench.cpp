// Throughput of IntelHexReader on a large generated image, next to a bare
// getc_unlocked scan of the same file, so the reader's cost over plain stdio
// can be read off as the ratio of the two bytes/s figures.
//
// KOVA_BENCH_SMALL=1 shrinks the image to about 64 KiB of data so that CI can
// run every benchmark once in well under a second. KOVA_BENCH_IMAGE=PATH keeps
// the image at PATH for other programs to read (bench_image.h).

#include "bench_image.h"
#include "bench_main.h"
#include "hexfile/intel_hex_reader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Image {
    bench_image::ImageFile file;
    std::string path;             // empty until written
    std::uint64_t fileBytes = 0;  // HEX text, CR LF included
    std::uint64_t dataBytes = 0;  // payload of the data records
    std::uint64_t dataSum = 0;    // sum of every payload byte, to check the reader
};

Image g_image;

using bench_main::fail;

void removeImage()
{
    g_image.file.remove();
    g_image.path.clear();
}

bool writeImage(std::uint64_t dataBytes)
{
    std::string text;
    const bench_image::Records records = bench_image::appendDataRecords(text, dataBytes);
    g_image.dataBytes = records.dataBytes;
    g_image.dataSum = records.dataSum;
    g_image.fileBytes = text.size();
    if (!g_image.file.place(text, "hexfile_bench"))
        return false;
    g_image.path = g_image.file.path();
    return true;
}

int sumRecordBytes(void* userData, std::uint32_t /*loadAddress*/, int length,
                   const std::uint8_t* bytes)
{
    auto& sum = *static_cast<std::uint64_t*>(userData);
    for (int i = 0; i < length; ++i)
        sum += bytes[i];
    return 0;
}

void BM_IntelHexReader(benchmark::State& state)
{
    for (auto _ : state) {
        std::uint64_t sum = 0;
        IntelHexReader reader(g_image.path.c_str());
        reader.callback = sumRecordBytes;
        reader.userData = &sum;
        if (reader.open() != 0) {
            fail(state, "IntelHexReader::open failed");
            break;
        }
        const int result = reader.run();
        reader.close();
        if (result != 0) {
            fail(state, "IntelHexReader::run returned " + std::to_string(result));
            break;
        }
        benchmark::DoNotOptimize(sum);
        // Fast code that skips records is no win.
        if (sum != g_image.dataSum) {
            fail(state, "data byte sum differs from the generated image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_image.fileBytes));
}

// The floor to compare with: the cheapest character-at-a-time read stdio offers.
void BM_BareGetcScan(benchmark::State& state)
{
    for (auto _ : state) {
        std::FILE* file = std::fopen(g_image.path.c_str(), "rb");
        if (file == nullptr) {
            fail(state, "fopen failed");
            break;
        }
        std::uint64_t count = 0;
        while (getc_unlocked(file) != EOF)
            ++count;
        std::fclose(file);
        benchmark::DoNotOptimize(count);
        if (count != g_image.fileBytes) {
            fail(state, "character count differs from the file size");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_image.fileBytes));
}

// Both read from the page cache; wall time is what a user waits for.
BENCHMARK(BM_IntelHexReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGetcScan)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench_main::run(argc, argv, writeImage, removeImage, [] {
        benchmark::AddCustomContext("hex_file_bytes", std::to_string(g_image.fileBytes));
        benchmark::AddCustomContext("hex_data_bytes", std::to_string(g_image.dataBytes));
    });
}
