/*
 * Carries out the other-user helpers: as root, an action runs in a forked child that first drops
 * its groups, gid and uid, and paths change owner; as any other user each step simply runs in
 * place.
 */
#include "another_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

bool asAnotherUser(const std::function<bool()>& action)
{
    if (!runningAsRoot())
        return action();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid gives up root, setgroups and setgid would be refused.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kAnotherUser) != 0 || ::setuid(kAnotherUser) != 0)
            ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool giveToAnotherUser(const std::string& path)
{
    return !runningAsRoot() || ::lchown(path.c_str(), kAnotherUser, kAnotherUser) == 0;
}

bool makeAnotherUsersFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0)
        return false;
    const std::string above = std::filesystem::path(path).parent_path().string();
    return !runningAsRoot() || (::chmod(above.c_str(), 0755) == 0 && giveToAnotherUser(path));
}
