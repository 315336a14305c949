// Shared pieces of the fuzz targets: the invariant check and the per-process
// file that holds the current input.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Stops the process with a message when an invariant does not hold; libFuzzer
// (and the regression driver) then report the input that broke it.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "\n*** fuzz invariant broken at %s:%d: %s\n    ", __FILE__,     \
                         __LINE__, #condition);                                                    \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace kova_fuzz {

// One file per process that each run overwrites with its input: an anonymous
// memory file named through /proc/self/fd (nothing is left behind when the
// process dies), or, where that is missing, a file in the temporary folder
// removed at exit.
class InputFile {
public:
    static InputFile& instance()
    {
        static InputFile file;
        return file;
    }

    const std::string& path() const { return path_; }

    void write(const std::uint8_t* data, std::size_t size)
    {
        FUZZ_CHECK(::ftruncate(fd_, 0) == 0, "cannot empty %s (errno %d)", path_.c_str(), errno);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            FUZZ_CHECK(n > 0, "cannot write %s (errno %d)", path_.c_str(), errno);
            done += static_cast<std::size_t>(n);
        }
    }

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

private:
    InputFile()
    {
        fd_ = ::memfd_create("kovaflash-fuzz-input", MFD_CLOEXEC);
        if (fd_ >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), R_OK) == 0) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            return;
        }
        if (fd_ >= 0)
            ::close(fd_);
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/kovaflash-fuzz-" +
                           std::to_string(::getpid()) + "-XXXXXX";
        fd_ = ::mkstemp(name.data());
        FUZZ_CHECK(fd_ >= 0, "cannot make a file like %s (errno %d)", name.c_str(), errno);
        path_ = name;
        // Kept apart from path_, which is gone by the time the exit handlers run.
        static char removeAtExit[4096];
        FUZZ_CHECK(name.size() < sizeof removeAtExit, "temporary path too long: %s", name.c_str());
        name.copy(removeAtExit, name.size());
        std::atexit([] { ::unlink(removeAtExit); });
    }

    int fd_ = -1;
    std::string path_;
};

} // namespace kova_fuzz
