/*
 * Runs the registered tests one after another in one process and marks a test failed when any
 * check failed during its run. Registration pushes into a function-local static list, so WTEST
 * lines in other files can register before main starts. main installs a crash filter and starts a
 * watchdog thread. Both read the shared Watchdog record, and each SetEvent on testEnded restarts
 * the time limit. On a timeout or crash the summary is printed with the running test counted as
 * failed, and the process is terminated. The library is reset both before and after each test
 * body.
 */
#include "runner.h"

#include "support.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace wintest {
namespace {

struct TestCase {
    const char* name;
    TestFunction function;
};

// A function-local static is built on its first call, so registerTest works from static
// initializers in any translation unit, whatever order they run in.
std::vector<TestCase>& tests()
{
    static std::vector<TestCase> all;
    return all;
}

// Every reportFailure bumps this count. main compares it before and after a test, so one failed
// check or many makes the test fail once.
int failedChecks = 0;

// A test that hangs (a close that never returns, a wait without end) must
// not hang the run: past this the process reports and ends itself.
constexpr DWORD kTestTimeoutMs = 60000;

// Read by the watch thread and the crash filter. name is the running test, or null between tests.
// passed and failed are the tallies so far, so an abnormal end can still print the summary.
struct Watchdog {
    HANDLE testEnded = nullptr;
    const char* name = nullptr;
    int passed = 0;
    int failed = 0;
};
Watchdog watchdog;

DWORD WINAPI watch(LPVOID)
{
    for (;;) {
        // The event is auto-reset and main signals it at each test start, so each signal starts a
        // fresh 60000 ms wait. Only a wait that runs out with no signal ends the process, with
        // status 3.
        if (WaitForSingleObject(watchdog.testEnded, kTestTimeoutMs) == WAIT_TIMEOUT) {
            std::fflush(stdout);
            std::fprintf(stderr, "[TIMEOUT] %s did not end within %lu ms\n",
                         watchdog.name != nullptr ? watchdog.name : "(between tests)",
                         static_cast<unsigned long>(kTestTimeoutMs));
            // The running test is not counted yet, so it is added as one more failure. For
            // example, 5 passed and 1 failed so far prints "5 passed, 2 failed".
            std::printf("%d passed, %d failed\n", watchdog.passed, watchdog.failed + 1);
            std::fflush(stdout);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

// A crash in any thread (the test's, a reader thread, a pipe server) ends the
// run as a failure of the running test, instead of in the system's crash
// handling (Wine's debugger reports and may leave exit status 0).
LONG WINAPI reportCrash(EXCEPTION_POINTERS* info)
{
    std::fflush(stdout);
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    std::fprintf(stderr, "[ CRASH  ] %s: exception 0x%08lx at %p in thread %lu\n",
                 watchdog.name != nullptr ? watchdog.name : "(between tests)",
                 static_cast<unsigned long>(record.ExceptionCode), record.ExceptionAddress,
                 static_cast<unsigned long>(GetCurrentThreadId()));
    std::printf("%d passed, %d failed\n", watchdog.passed, watchdog.failed + 1);
    std::fflush(stdout);
    std::fflush(stderr);
    // Status 4 sets a crash apart from a timeout (3), a failed or empty run (1) and a watchdog
    // that could not start (2).
    TerminateProcess(GetCurrentProcess(), 4);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

bool registerTest(const char* name, TestFunction function)
{
    // It always returns true, so WTEST can keep the result in a static bool and register during
    // static initialization.
    tests().push_back({name, function});
    return true;
}

void reportFailure(const char* file, int line, const std::string& text)
{
    ++failedChecks;
    std::fflush(stdout);
    // Only the part after the last '/' is printed. A path with no '/' is printed whole.
    const char* slash = std::strrchr(file, '/');
    std::fprintf(stderr, "%s:%d: check failed: %s\n", slash != nullptr ? slash + 1 : file, line,
                 text.c_str());
    std::fflush(stderr);
}

std::string describe(const std::string& text) { return "\"" + text + "\""; }
std::string describe(const char* text) { return text != nullptr ? describe(std::string(text)) : "(null)"; }
std::string describe(bool value) { return value ? "true" : "false"; }

std::string describe(const std::vector<std::uint8_t>& bytes)
{
    std::string out = std::to_string(bytes.size()) + " bytes \"";
    // Only the first 48 bytes are shown. Printable ASCII is shown as is and other bytes as \xNN.
    // For example, 50 bytes of 'a' give 48 a's followed by "... (quote and ellipsis).
    for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char part[8];
            std::snprintf(part, sizeof part, "\\x%02x", c);
            out += part;
        }
    }
    return out + (bytes.size() > 48 ? "\"..." : "\"");
}

std::string describe(const std::vector<std::vector<std::uint8_t>>& list)
{
    std::string out = "[";
    for (const auto& bytes : list)
        out += (out.size() > 1 ? ", " : "") + describe(bytes);
    return out + "]";
}

} // namespace wintest

// Runs every test, or those whose name contains the first argument.
int main(int argc, char** argv)
{
    using namespace wintest;
    // With no argument the filter is "", which strstr finds in every name, so every test runs.
    const char* filter = argc > 1 ? argv[1] : "";
    SetUnhandledExceptionFilter(reportCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Auto-reset and unsignalled, so the watchdog's first wait already counts against whatever
    // runs before the first SetEvent.
    watchdog.testEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
    if (watchdog.testEnded == nullptr || watcher == nullptr) {
        std::fprintf(stderr, "cannot start the watchdog\n");
        return 2;
    }

    for (const TestCase& test : tests()) {
        if (std::strstr(test.name, filter) == nullptr)
            continue;
        watchdog.name = test.name;
        SetEvent(watchdog.testEnded); // a new test: a new time limit
        std::printf("[ RUN      ] %s\n", test.name);
        std::fflush(stdout);
        const int before = failedChecks;
        const double start = nowMs();
        // Other exceptions are reported as one failed check here. A TestAbort needs nothing more,
        // because the REQUIRE that threw it has already reported.
        try {
            resetLibrary();
            test.function();
        } catch (const TestAbort&) {
        } catch (const std::exception& e) {
            reportFailure(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        // This is outside the first try, so a test that threw still has its slots closed. A slot
        // that will not close counts against this test.
        try {
            resetLibrary(); // whatever the test left open
        } catch (const TestAbort&) {
        }
        const bool ok = failedChecks == before;
        ok ? ++watchdog.passed : ++watchdog.failed;
        std::printf("[ %s ] %s (%.0f ms)\n", ok ? "    OK" : "FAILED", test.name, nowMs() - start);
        std::fflush(stdout);
    }
    watchdog.name = nullptr;
    SetEvent(watchdog.testEnded);

    std::printf("%d passed, %d failed\n", watchdog.passed, watchdog.failed);
    std::fflush(stdout);
    if (watchdog.passed + watchdog.failed == 0)
        std::fprintf(stderr, "no test matched \"%s\"\n", filter);
    // The exit status is 0 only when at least one test ran and none failed. A filter matching
    // nothing exits 1.
    return watchdog.failed == 0 && watchdog.passed > 0 ? 0 : 1;
}
