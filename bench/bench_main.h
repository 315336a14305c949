// What every benchmark on a generated image does around its benchmarks: the
// image size (KOVA_BENCH_SMALL=1 for CI's one quick pass), failures that set
// the exit status, and a main that writes the image, runs and cleans up.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace bench_main {

constexpr std::uint64_t kFullDataBytes = 16u * 1024 * 1024;
constexpr std::uint64_t kSmallDataBytes = 64u * 1024;

// SkipWithError alone leaves the exit status at 0; the smoke tests need it to fail.
inline bool& failed()
{
    static bool any = false;
    return any;
}

inline void fail(benchmark::State& state, const std::string& message)
{
    failed() = true;
    state.SkipWithError(message.c_str());
}

// Writes the image (of the size asked for), runs the benchmarks and removes
// it; the removal is also registered with atexit, so that an early exit (e.g.
// --help) leaves no file behind. 1 when the image could not be written or a
// benchmark failed.
inline int run(int argc, char** argv, bool (*writeImage)(std::uint64_t dataBytes),
               void (*removeImage)(), const std::function<void()>& addContext)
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
    addContext();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeImage();
    return failed() ? 1 : 0;
}

} // namespace bench_main
