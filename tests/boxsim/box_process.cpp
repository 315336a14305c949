#include "box_process.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace boxtest {

namespace {

using namespace std::chrono_literals;

// Only against a hang: starting and ending the program take far less.
constexpr auto kHangBound = 60s;
constexpr auto kPoll = 10ms;

} // namespace

BoxProcess::~BoxProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool BoxProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& readyFile)
{
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = 0;
        return false;
    }
    // The box writes the file once it is on the bus; it renames it into place whole.
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!std::filesystem::exists(readyFile)) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

int BoxProcess::terminate()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1; // the destructor kills it
        std::this_thread::sleep_for(kPoll);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace boxtest
