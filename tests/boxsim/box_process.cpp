/*
 * Runs the box program as a child process whose stdout goes into a one-page pipe, and a reader
 * thread turns that output into lines so tests can wait on them. start() spawns the child, starts
 * the reader, then polls for the ready file. The reader in reader_ appends each complete line to
 * lines_ under mutex_ and signals changed_, which waitForLines() waits on. stallAfter() arms a
 * text that makes the reader stop reading after a matching line, so the pipe fills and the box
 * blocks; resume() lifts it. terminate() and the destructor both resume before the reader is
 * joined, so a stalled reader cannot block the join.
 */
#include "box_process.h"
#include "spawn_arguments.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so the box inherits this process's environment.
extern char** environ;

namespace boxtest {

namespace {

using namespace std::chrono_literals;

// Only against a hang: starting and ending the program take far less.
constexpr auto kHangBound = 60s;
// How often start() and terminate() look at the ready file and at waitpid while they wait.
constexpr auto kPoll = 10ms;
// As small as a pipe gets (one page), so that a stalled reader holds the box soon.
constexpr int kPipeSize = 4096;

} // namespace

// The child is killed and reaped before the reader is joined. The reader's read returns 0 only
// once no writer is left, and start() closed the parent's write end, so the child's death is what
// ends the output.
BoxProcess::~BoxProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A reader parked in changed_.wait would never reach the end of the output; clearing the stall
    // lets it read on to end of file so the join below returns.
    resume();
    if (reader_.joinable())
        reader_.join(); // the output ends with the process
}

bool BoxProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& readyFile)
{
    SpawnArguments args(program, arguments);

    int output[2];
    // With O_CLOEXEC the pipe ends do not leak into the exec'd program except as its stdout,
    // because the descriptor dup2 creates does not keep the flag.
    if (pipe2(output, O_CLOEXEC) != 0)
        return false;
    // A larger pipe would let a stalled box run on too far.
    if (fcntl(output[0], F_SETPIPE_SZ, kPipeSize) < 0) {
        close(output[0]);
        close(output[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The file action runs in the child before exec, so the box writes to output[1] as its stdout.
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent drops its write end, the child is the only writer left, so the reader sees
    // end of file when the box exits.
    close(output[1]);
    if (error != 0) {
        close(output[0]);
        pid_ = 0;
        return false;
    }
    // The reader starts before the wait for the ready file. A one-page pipe that nobody drains
    // could block the box in its start-up log before it writes that file.
    reader_ = std::thread([this, fd = output[0]] { readOutput(fd); });

    // The box writes the file once it is on the bus; it renames it into place whole.
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!std::filesystem::exists(readyFile)) {
        // A box that exits before it is ready is reaped here. pid_ is set to 0 so that neither the
        // destructor nor signal() reaches a pid that may already belong to another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        // On timeout pid_ stays set, so the destructor still kills and reaps the box.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

bool BoxProcess::signal(int number)
{
    // The pid_ > 0 check also keeps kill from getting 0, which would signal this whole process
    // group.
    return pid_ > 0 && kill(pid_, number) == 0;
}

int BoxProcess::terminate()
{
    if (pid_ <= 0)
        return -1;
    resume(); // a box blocked on its output could not end
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1; // the destructor kills it
        std::this_thread::sleep_for(kPoll);
    }
    pid_ = 0;
    if (reader_.joinable())
        reader_.join(); // so log() holds every line
    // Death by a signal gives -1, the same as a timeout; only a normal exit yields its status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BoxProcess::readOutput(int fd)
{
    std::string partial;
    char buffer[kPipeSize];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait comes before each read and not after it. Lines already read, including
            // those after the stall line in the same chunk, are still parsed. Once stalled,
            // nothing more leaves the pipe until resume().
            changed_.wait(lock, [this] { return !stalled_; });
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; other errors end the loop along with end of file (n ==
        // 0).
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        // Each pass moves one complete line out of partial and drops it with its newline. Example:
        // partial "a\nb" gives line "a" and leaves "b" for the next read.
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
            lines_.push_back(partial.substr(0, end));
            // stallText_ is cleared on its first match so the stall fires once. The loop still
            // appends the rest of this chunk's lines.
            if (!stallText_.empty() && lines_.back().find(stallText_) != std::string::npos) {
                stallText_.clear();
                stalled_ = true;
            }
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // A last line with no newline is kept, so log() loses nothing once the box has exited.
    if (!partial.empty())
        lines_.push_back(partial);
    // Set under the lock with the final lines, so a waiter that sees ended_ also sees every line.
    ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> BoxProcess::log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool BoxProcess::waitForLines(const std::string& text, std::size_t occurrences, bool bounded)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // checked survives between wakeups, so the predicate scans each line only once. found counts
    // lines that contain text, not how often text appears within a line.
    std::size_t checked = 0;
    std::size_t found = 0;
    const auto done = [&] {
        for (; checked < lines_.size(); ++checked)
            found += lines_[checked].find(text) != std::string::npos ? 1 : 0;
        return found >= occurrences || ended_;
    };
    // The result of wait_for is not used. The count below decides, so a box that ended after
    // writing enough lines still gives true.
    if (bounded)
        changed_.wait_for(lock, kHangBound, done);
    else
        changed_.wait(lock, done);
    return found >= occurrences;
}

bool BoxProcess::waitForLog(const std::string& text, std::size_t occurrences)
{
    return waitForLines(text, occurrences, true);
}

bool BoxProcess::waitForLogWithoutBound(const std::string& text)
{
    return waitForLines(text, 1, false);
}

void BoxProcess::stallAfter(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only arms the text. stalled_ is left as it is, and lines already in lines_ are not scanned.
    stallText_ = text;
}

void BoxProcess::resume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the armed text too keeps a stall that has not fired yet from firing after the
    // resume.
    stallText_.clear();
    stalled_ = false;
    changed_.notify_all();
}

} // namespace boxtest
