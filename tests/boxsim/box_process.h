// The box program in another process, for tests that need the real process
// boundary; ended and reaped with its owner whatever happens.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace boxtest {

class BoxProcess {
public:
    BoxProcess() = default;
    ~BoxProcess(); // kills a box still running
    BoxProcess(const BoxProcess&) = delete;
    BoxProcess& operator=(const BoxProcess&) = delete;

    // Runs `program` with `arguments` (argv[0] not included), which must ask
    // for `readyFile` (--ready-file), and waits until the box has written it.
    // False when the program could not be started or ended before it was ready.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& readyFile);
    // SIGTERM, then the exit status; -1 when it did not exit by itself.
    int terminate();

private:
    pid_t pid_ = 0;
};

} // namespace boxtest
