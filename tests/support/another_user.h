// Another local user, for tests of what a program does with files that
// someone else put in its way. When the tests run as root that is uid 65534
// (nobody); otherwise only this user is at hand, and the steps run as it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

constexpr uid_t kAnotherUser = 65534;

bool runningAsRoot();

// Runs `action` as the other user, in a forked child when root: it may make
// system calls only (other threads may hold locks), on strings made before.
// True when it returned true.
bool asAnotherUser(const std::function<bool()>& action);

// Makes the folder `path` (mode 0755) and, when root, gives it to the other
// user and lets it reach the folder above (mode 0755). False when it cannot.
bool makeAnotherUsersFolder(const std::string& path);

// Gives `path` to the other user when root; true otherwise.
bool giveToAnotherUser(const std::string& path);
