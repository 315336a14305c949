// A program and its arguments as posix_spawn takes them.
#pragma once

#include <string>
#include <vector>

// The null-ended array of pointers into strings it owns; argv()[0] is the program.
class SpawnArguments {
public:
    SpawnArguments(const std::string& program, const std::vector<std::string>& arguments)
        : strings_{program}
    {
        strings_.insert(strings_.end(), arguments.begin(), arguments.end());
        for (std::string& s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    // The pointers point into this object's strings.
    SpawnArguments(const SpawnArguments&) = delete;
    SpawnArguments& operator=(const SpawnArguments&) = delete;

    char* const* argv() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};
