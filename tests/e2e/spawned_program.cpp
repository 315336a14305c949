/*
 * Starts a test program with posix_spawn, with its standard input read from /dev/null and its
 * standard output and error going into one truncated file, and then tracks it by pid until it is
 * reaped. running, hold and waitForExit collect the child through waitpid and pass the status to
 * reaped, which records a normal exit code. A pid_ of 0 means there is no live child, and the
 * destructor kills and reaps any child still left.
 */
#include "spawned_program.h"
#include "spawn_arguments.h"

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2etest {

namespace {

using namespace std::chrono_literals;

// Frees a posix_spawn_file_actions_t however start() is left.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    // The destructor destroys what the constructor initialised, so copying is deleted to keep that
    // destroy to exactly one call.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

bool waitUntil(std::chrono::seconds bound, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before each deadline check, so one that holds at the first call
    // returns true at once, even with a zero bound.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

SpawnedProgram::~SpawnedProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL); // a held process is killed all the same
        waitpid(pid_, nullptr, 0);
    }
}

bool SpawnedProgram::start(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputFile, const std::string& folder)
{
    SpawnArguments args(program, arguments);

    FileActions actions;
    // Order matters: standard output is opened first, so that the dup2 copies that file onto
    // standard error.
    if (posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO) != 0)
        return false;
    // Added after the opens, so a relative outputFile is still resolved in the caller's current
    // folder rather than in folder.
    if (!folder.empty() && posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str()) != 0)
        return false;
    if (posix_spawn(&pid_, program.c_str(), actions.get(), nullptr, args.argv(), environ) != 0) {
        // Reset so that no later kill or waitpid acts on whatever value the failed call left in
        // pid_.
        pid_ = 0;
        return false;
    }
    return true;
}

void SpawnedProgram::reaped(int status)
{
    pid_ = 0;
    // exitStatus_ is set only for a normal exit, so a child ended by a signal leaves it empty and
    // waitForExit returns nullopt.
    if (WIFEXITED(status))
        exitStatus_ = WEXITSTATUS(status);
}

bool SpawnedProgram::running()
{
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child lives. A stopped child is not reported
    // without WUNTRACED, so a held program still counts as running.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
        reaped(status);
    return pid_ > 0;
}

bool SpawnedProgram::hold()
{
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
        return false;
    int status = 0;
    // WUNTRACED makes this block until the child either stops or exits.
    if (waitpid(pid_, &status, WUNTRACED) != pid_)
        return false;
    if (WIFSTOPPED(status))
        return true;
    reaped(status); // it ended before the signal came
    return false;
}

void SpawnedProgram::resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

std::optional<int> SpawnedProgram::waitForExit(std::chrono::seconds bound, bool terminate)
{
    if (terminate && pid_ > 0)
        kill(pid_, SIGTERM);
    // The result of waitUntil is not needed: afterwards pid_ tells whether the child was reaped.
    // For example, a child still alive after bound leaves pid_ positive, and the result is
    // nullopt.
    waitUntil(bound, [this] { return !running(); });
    return pid_ > 0 ? std::nullopt : exitStatus_;
}

} // namespace e2etest
