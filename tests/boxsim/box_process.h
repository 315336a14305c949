// The box program in another process, for tests that need the real process
// boundary; ended and reaped with its owner whatever happens.
//
// Its events (its stdout, one line each) are read as they come, so a test can
// wait for the box's state by its log. Run with --log-flush line, the box
// writes each event before it answers the host, so a test that stops reading
// its output holds the box, and the host's write with it, soon after:
// stallAfter().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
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
    // Sends the signal `number` to the box (e.g. SIGUSR1, see --hold-returns);
    // false when it is not running.
    bool signal(int number);
    // Reads on (see resume()), sends SIGTERM, then gives the exit status; -1
    // when it did not exit by itself.
    int terminate();

    // The lines the box has written so far, oldest first.
    std::vector<std::string> log() const;
    // True once `occurrences` lines contain `text`; false when the box ended
    // or the (generous) bound passed first.
    bool waitForLog(const std::string& text, std::size_t occurrences = 1);
    // As waitForLog, with no bound of its own: for a line that must come while
    // the box runs on, however long that takes; the test's timeout bounds it.
    bool waitForLogWithoutBound(const std::string& text);

    // Stops reading the box's output once a line containing `text` is read
    // (lines read before this call do not count). With --log-flush line, at
    // most two pages (8 KiB) of output later, the box blocks in writing an
    // event, before it answers the write that caused it: the rest of the read
    // that held the line, then a full pipe.
    void stallAfter(const std::string& text);
    // Reads on; the box goes on where it stopped.
    void resume();

private:
    void readOutput(int fd);
    bool waitForLines(const std::string& text, std::size_t occurrences, bool bounded);

    pid_t pid_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false; // end of the output: the box has exited
    std::string stallText_;
    bool stalled_ = false;
};

} // namespace boxtest
