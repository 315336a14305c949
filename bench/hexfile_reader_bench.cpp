// Throughput of IntelHexReader on a large generated image, next to a bare
// getc_unlocked scan of the same file, so the reader's cost over plain stdio
// can be read off as the ratio of the two bytes/s figures.
//
// KOVA_BENCH_SMALL=1 shrinks the image to about 64 KiB of data so that CI can
// run every benchmark once in well under a second.

#include "hexfile/intel_hex_reader.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr std::uint64_t kFullDataBytes = 16u * 1024 * 1024;
constexpr std::uint64_t kSmallDataBytes = 64u * 1024;
constexpr std::uint32_t kSegmentBytes = 64u * 1024; // reach of one extended linear address

struct Image {
    std::string path;             // empty until written
    std::uint64_t fileBytes = 0;  // HEX text, CR LF included
    std::uint64_t dataBytes = 0;  // payload of the data records
    std::uint64_t dataSum = 0;    // sum of every payload byte, to check the reader
};

Image g_image;

// SkipWithError alone leaves the exit status at 0; the smoke test needs it to fail.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& message)
{
    g_failed = true;
    state.SkipWithError(message.c_str());
}

// Also registered with atexit, so that an early exit (e.g. --help) leaves no file behind.
void removeImage()
{
    if (!g_image.path.empty()) {
        std::remove(g_image.path.c_str());
        g_image.path.clear();
    }
}

// splitmix64: fixed seed, so every run reads the very same image.
struct Rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Builds the whole text in memory with a byte-to-digits table; formatting each
// byte through printf would make start-up take longer than the benchmarks.
class HexWriter {
public:
    explicit HexWriter(std::string& out) : out_(out)
    {
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pairs_[2 * i] = digits[i >> 4];
            pairs_[2 * i + 1] = digits[i & 15];
        }
    }

    void record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* bytes, int length)
    {
        std::uint8_t sum = 0;
        out_ += ':';
        putByte(static_cast<std::uint8_t>(length), sum);
        putByte(static_cast<std::uint8_t>(offset >> 8), sum);
        putByte(static_cast<std::uint8_t>(offset), sum);
        putByte(type, sum);
        for (int i = 0; i < length; ++i)
            putByte(bytes[i], sum);
        std::uint8_t unused = 0;
        putByte(static_cast<std::uint8_t>(-sum), unused);
        out_ += "\r\n";
    }

private:
    void putByte(std::uint8_t byte, std::uint8_t& sum)
    {
        out_.append(&pairs_[2 * byte], 2);
        sum = static_cast<std::uint8_t>(sum + byte);
    }

    std::string& out_;
    char pairs_[512];
};

std::string buildImage(std::uint64_t dataBytes, Image& image)
{
    std::string text;
    // 32-byte records cost 77 characters, 16-byte ones 45: 3 per byte is enough.
    text.reserve(static_cast<std::size_t>(dataBytes * 3 + 1024));
    HexWriter writer(text);
    Rng rng{0x4B4F5641u};
    std::uint8_t bytes[32];

    std::uint64_t address = 0;
    while (address < dataBytes) {
        const auto offset = static_cast<std::uint32_t>(address % kSegmentBytes);
        if (offset == 0) {
            const auto upper = static_cast<std::uint16_t>(address >> 16);
            const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8),
                                         static_cast<std::uint8_t>(upper)};
            writer.record(4, 0, ela, 2);
        }
        std::uint64_t bits = rng.next();
        // A 32-byte record only where it cannot cross into the next segment.
        const bool wide = (bits & 1) != 0 && offset % 32 == 0 && dataBytes - address >= 32;
        const int length = wide ? 32 : 16;
        for (int i = 0; i < length; ++i) {
            if (i % 8 == 0)
                bits = rng.next();
            bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
            image.dataSum += bytes[i];
        }
        writer.record(0, static_cast<std::uint16_t>(offset), bytes, length);
        address += static_cast<std::uint64_t>(length);
    }
    writer.record(1, 0, nullptr, 0);
    image.dataBytes = address;
    image.fileBytes = text.size();
    return text;
}

bool writeImage(std::uint64_t dataBytes)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                          "/kova_hexfile_bench_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        std::fprintf(stderr, "hexfile_bench: cannot create %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return false;
    }
    g_image.path = pattern;

    const std::string text = buildImage(dataBytes, g_image);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "hexfile_bench: cannot write %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::atexit(removeImage);
    const char* small = std::getenv("KOVA_BENCH_SMALL");
    const bool smallMode = small != nullptr && std::strcmp(small, "1") == 0;
    if (!writeImage(smallMode ? kSmallDataBytes : kFullDataBytes)) {
        removeImage();
        return 1;
    }
    benchmark::AddCustomContext("hex_file_bytes", std::to_string(g_image.fileBytes));
    benchmark::AddCustomContext("hex_data_bytes", std::to_string(g_image.dataBytes));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeImage();
    return g_failed ? 1 : 0;
}
