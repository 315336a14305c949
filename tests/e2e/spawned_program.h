// A program run in a process of its own for a test, its standard output and
// error going to one file. It can be held (SIGSTOP) and let go again, and it
// is killed and reaped with its owner whatever happens.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2etest {

class SpawnedProgram {
public:
    SpawnedProgram() = default;
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    // Runs `program` with `arguments` (argv[0] not included) in `folder`
    // (empty: the current one) and the current environment, its standard
    // input empty; false when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& outputFile, const std::string& folder = {});
    // Whether it has not exited yet (a held program still runs).
    bool running();
    // Stops it and returns once it has stopped: from then on it does nothing
    // until resume(). False when it had exited.
    bool hold();
    void resume();
    // SIGTERM first, when asked; then waits up to `bound` for its exit.
    // The exit status, or none when it was killed by a signal or still runs.
    std::optional<int> waitForExit(std::chrono::seconds bound, bool terminate = false);

private:
    void reaped(int status);

    pid_t pid_ = 0;
    std::optional<int> exitStatus_;
};

// Polls `condition` every 10 ms until it holds or `bound` has passed. Only
// against a hang: what a test waits for comes by itself.
bool waitUntil(std::chrono::seconds bound, const std::function<bool()>& condition);

} // namespace e2etest
