// A small test runner for the Windows test program: tests register
// themselves, checks report failures on stderr and go on, REQUIRE checks end
// the test. The run closes with the line "N passed, N failed" and exits
// nonzero when a test failed or none ran.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

using TestFunction = void (*)();

bool registerTest(const char* name, TestFunction function);

// Counts a failed check against the running test and prints it.
void reportFailure(const char* file, int line, const std::string& text);

// Thrown by the REQUIRE checks; the runner catches it (after the test's
// destructors have run) and goes on with the next test.
struct TestAbort {};

template <class T>
std::string describe(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}
std::string describe(const std::string& text);
std::string describe(const char* text);
std::string describe(const std::vector<std::uint8_t>& bytes);
std::string describe(const std::vector<std::vector<std::uint8_t>>& list);
std::string describe(bool value);

template <class A, class B>
bool checkEqual(const A& left, const B& right, const char* leftText, const char* rightText,
                const char* file, int line, const std::string& note)
{
    if (left == right)
        return true;
    reportFailure(file, line,
                  std::string(leftText) + " == " + rightText + "\n    left:  " + describe(left) +
                      "\n    right: " + describe(right) + (note.empty() ? "" : "\n    " + note));
    return false;
}

} // namespace wintest

#define WTEST(name)                                                                               \
    static void name();                                                                           \
    static const bool name##Registered = ::wintest::registerTest(#name, &name);                   \
    static void name()

#define CHECKM(condition, note)                                                                   \
    ((condition) ? true                                                                           \
                 : (::wintest::reportFailure(__FILE__, __LINE__,                                 \
                                             std::string(#condition) + "\n    " + (note)),       \
                    false))
#define CHECK(condition) CHECKM(condition, std::string())
#define CHECK_EQM(left, right, note)                                                              \
    ::wintest::checkEqual((left), (right), #left, #right, __FILE__, __LINE__, (note))
#define CHECK_EQ(left, right) CHECK_EQM(left, right, std::string())

#define REQUIRE(condition)                                                                        \
    do {                                                                                          \
        if (!CHECK(condition))                                                                    \
            throw ::wintest::TestAbort{};                                                         \
    } while (0)
#define REQUIRE_EQ(left, right)                                                                   \
    do {                                                                                          \
        if (!CHECK_EQ(left, right))                                                               \
            throw ::wintest::TestAbort{};                                                         \
    } while (0)
