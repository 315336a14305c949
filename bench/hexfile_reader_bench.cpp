// Throughput of IntelHexReader on a large generated image, next to a bare
// getc_unlocked scan of the same file, so the reader's cost over plain stdio
// can be read off as the ratio of the two bytes/s figures.
//
// Measured on images of 16-, 32- and 255-byte records, each with CR LF and
// with LF line ends. KOVA_BENCH_SMALL=1 shrinks them to about 64 KiB of data
// so that CI can run every benchmark once in well under a second.
// KOVA_BENCH_IMAGE=PATH keeps the 16-byte CR LF image at PATH and the others
// at PATH.<name> (e.g. PATH.255B_LF) for other programs to read (bench_image.h).

#include "bench_image.h"
#include "bench_main.h"
#include "hexfile/intel_hex_reader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Image {
    bench_image::Shape shape;
    std::string name;             // e.g. 16B_CRLF
    bench_image::ImageFile file;
    std::string path;             // empty until written
    std::uint64_t fileBytes = 0;  // HEX text, line ends included
    std::uint64_t dataBytes = 0;  // payload of the data records
    std::uint64_t dataSum = 0;    // sum of every payload byte, to check the reader
};

// Record sizes and line ends the reader is measured on. The first one's file
// is KOVA_BENCH_IMAGE itself, the others that path with their name added.
std::vector<std::unique_ptr<Image>> g_images;

using bench_main::fail;

void removeImages()
{
    for (auto& image : g_images) {
        image->file.remove();
        image->path.clear();
    }
}

// Summed in a local: a sum kept through the pointer might alias the bytes,
// and the stores on every byte would be charged to the reader.
int sumRecordBytes(void* userData, std::uint32_t /*loadAddress*/, int length,
                   const std::uint8_t* bytes)
{
    std::uint64_t recordSum = 0;
    for (int i = 0; i < length; ++i)
        recordSum += bytes[i];
    *static_cast<std::uint64_t*>(userData) += recordSum;
    return 0;
}

// One whole read of the file: the reader's result and the sum of the data.
int readOnce(const char* path, std::uint64_t& sum)
{
    sum = 0;
    IntelHexReader reader(path);
    reader.callback = sumRecordBytes;
    reader.userData = &sum;
    if (reader.open() != 0)
        return IntelHexReader::FileNotOpened;
    const int result = reader.run();
    reader.close();
    return result;
}

// The floor to compare with: the cheapest character-at-a-time read stdio
// offers. The count of characters, or -1 when the file does not open.
std::int64_t scanOnce(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;
    std::int64_t count = 0;
    while (getc_unlocked(file) != EOF)
        ++count;
    std::fclose(file);
    return count;
}

void BM_IntelHexReader(benchmark::State& state, const Image* image)
{
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const int result = readOnce(image->path.c_str(), sum);
        if (result != 0) {
            fail(state, "IntelHexReader::run returned " + std::to_string(result));
            break;
        }
        benchmark::DoNotOptimize(sum);
        // Fast code that skips records is no win.
        if (sum != image->dataSum) {
            fail(state, "data byte sum differs from the generated image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image->fileBytes));
}

void BM_BareGetcScan(benchmark::State& state, const Image* image)
{
    for (auto _ : state) {
        const std::int64_t count = scanOnce(image->path.c_str());
        benchmark::DoNotOptimize(count);
        if (count != static_cast<std::int64_t>(image->fileBytes)) {
            fail(state, "character count differs from the file size");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image->fileBytes));
}

bool writeImages(std::uint64_t dataBytes)
{
    for (const int recordBytes : {16, 32, 255}) {
        for (const bool crlf : {true, false}) {
            auto image = std::make_unique<Image>();
            image->shape = {recordBytes, crlf};
            image->name = std::to_string(recordBytes) + (crlf ? "B_CRLF" : "B_LF");
            std::string text;
            const bench_image::Records records =
                bench_image::appendDataRecords(text, dataBytes, image->shape);
            image->dataBytes = records.dataBytes;
            image->dataSum = records.dataSum;
            image->fileBytes = text.size();
            const std::string suffix = g_images.empty() ? "" : "." + image->name;
            if (!image->file.place(text, "hexfile_bench", suffix))
                return false;
            image->path = image->file.path();
            g_images.push_back(std::move(image));
        }
    }
    // Both read from the page cache; wall time is what a user waits for.
    for (const auto& image : g_images) {
        benchmark::RegisterBenchmark(("BM_IntelHexReader/" + image->name).c_str(),
                                     BM_IntelHexReader, image.get())
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_BareGetcScan/" + image->name).c_str(), BM_BareGetcScan,
                                     image.get())
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}

// `hexfile_bench --read FILE` and `--scan FILE` do one read of FILE as a whole
// process, the same program either way, so that the two can be timed side by
// side with the peers. 0 when the file read as it should.
int runOnce(const char* mode, const char* path)
{
    if (std::strcmp(mode, "--read") == 0) {
        std::uint64_t sum = 0;
        const int result = readOnce(path, sum);
        benchmark::DoNotOptimize(sum);
        if (result != 0)
            std::fprintf(stderr, "hexfile_bench: the reader returned %d on %s\n", result, path);
        return result == 0 ? 0 : 1;
    }
    const std::int64_t count = scanOnce(path);
    benchmark::DoNotOptimize(count);
    return count >= 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && (std::strcmp(argv[1], "--read") == 0 || std::strcmp(argv[1], "--scan") == 0))
        return runOnce(argv[1], argv[2]);
    return bench_main::run(argc, argv, writeImages, removeImages, [] {
        for (const auto& image : g_images) {
            benchmark::AddCustomContext("hex_file_bytes_" + image->name,
                                        std::to_string(image->fileBytes));
            benchmark::AddCustomContext("hex_data_bytes_" + image->name,
                                        std::to_string(image->dataBytes));
        }
    });
}
