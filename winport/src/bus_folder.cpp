// Opening the bus folder: its whole path is walked from "/" one name at a
// time, each step opened from the descriptor of the one checked before it,
// so that nothing another user controls can lead the walk elsewhere.
#include "winport/bus_protocol.h"

#include "hook_point.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace winport::bus {
namespace {

constexpr int kMostLinks = 40; // as the kernel allows in one path
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string refused(const std::string& path, const std::string& why)
{
    return "bus folder " + path + " refused: " + why;
}

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool ownerIsTrusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Sockets are bound and reached through /proc/self/fd (pathInFolder); a
// /proc that does not show `fd` as itself cannot carry the bus.
bool procShows(int fd)
{
    const std::string shown = std::string(WINPORT_PROC_FOLDER()) + "/self/fd/" + std::to_string(fd);
    struct stat viaProc {};
    struct stat direct {};
    return ::stat(shown.c_str(), &viaProc) == 0 && ::fstat(fd, &direct) == 0 &&
           viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
}

std::deque<std::string> namesOf(const std::string& path)
{
    std::deque<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at)
            names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

// One walk of a bus folder path. The folders it has passed stay open,
// innermost last, so that ".." goes back to the folder it came through.
class Walk {
public:
    explicit Walk(std::string given) : given_(std::move(given)) {}
    ~Walk()
    {
        for (const Folder& folder : folders_)
            ::close(folder.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    int run(std::string path, std::string& problem);

private:
    struct Folder {
        int fd;
        std::string path; // as the walk reached it, for messages
    };
    struct Step {
        std::string name;
        bool last; // the bus folder itself
    };

    std::string pathOf(const std::string& name) const
    {
        const std::string& here = folders_.back().path;
        return here == "/" ? "/" + name : here + "/" + name;
    }
    bool refuse(const std::string& why)
    {
        problem_ = refused(given_, why);
        return false;
    }
    bool openRoot();
    bool take(const Step& step);
    bool openStep(const Step& step, int& fd);
    bool follow(int link, const std::string& path);
    bool checkAbove(const struct stat& info, const std::string& path);
    bool checkBusFolder(const struct stat& info);
    // Nothing is made where a ".." still to come could lead the walk back
    // out of it, to something that may yet be refused.
    bool mayMake() const
    {
        return std::none_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.name == ".."; });
    }

    const std::string given_;
    std::vector<Folder> folders_;
    std::deque<Step> steps_;
    int links_ = 0;
    std::string problem_;
};

int Walk::run(std::string path, std::string& problem)
{
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            problem = refused(given_, std::strerror(errno));
            return -1;
        }
        path = std::string(cwd) + "/" + path;
    }
    for (std::string& name : namesOf(path))
        steps_.push_back({std::move(name), false});
    bool ok = openRoot();
    if (ok && steps_.empty()) {
        struct stat info {};
        ok = ::fstat(folders_.back().fd, &info) == 0 ? checkBusFolder(info) : refuse(std::strerror(errno));
    } else if (ok) {
        steps_.back().last = true;
    }
    while (ok && !steps_.empty()) {
        const Step step = std::move(steps_.front());
        steps_.pop_front();
        ok = take(step);
    }
    if (!ok) {
        problem = problem_;
        return -1;
    }
    const int fd = folders_.back().fd;
    folders_.pop_back();
    return fd;
}

bool Walk::openRoot()
{
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return refuse("/: " + std::string(std::strerror(errno)));
    folders_.push_back({root, "/"});
    if (!procShows(root))
        return refuse("/proc is not mounted; the simulated bus needs it");
    struct stat info {};
    if (::fstat(root, &info) != 0)
        return refuse("/: " + std::string(std::strerror(errno)));
    return steps_.empty() || checkAbove(info, "/");
}

bool Walk::take(const Step& step)
{
    if (step.name == "." || step.name == "..") {
        if (step.name == ".." && folders_.size() > 1) {
            ::close(folders_.back().fd);
            folders_.pop_back();
        }
        if (!step.last)
            return true;
        struct stat info {};
        return ::fstat(folders_.back().fd, &info) == 0 ? checkBusFolder(info) : refuse(std::strerror(errno));
    }
    const std::string path = pathOf(step.name);
    int fd = -1;
    if (!openStep(step, fd))
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return refuse(path + ": " + std::strerror(error));
    }
    bool ok = false;
    if (S_ISLNK(info.st_mode)) {
        if (step.last)
            ok = refuse("it is a symbolic link");
        else if (!ownerIsTrusted(info.st_uid))
            ok = refuse(path + " is a symbolic link owned by uid " + std::to_string(info.st_uid));
        else
            ok = follow(fd, path);
        ::close(fd);
        return ok;
    }
    ok = step.last ? checkBusFolder(info) : checkAbove(info, path);
    if (!ok) {
        ::close(fd);
        return false;
    }
    folders_.push_back({fd, path});
    return true;
}

// Opens the next name without following a link; a missing folder is made
// (only for this user) and then opened the same way.
bool Walk::openStep(const Step& step, int& fd)
{
    const int here = folders_.back().fd;
    fd = ::openat(here, step.name.c_str(), kStepFlags);
    if (fd < 0 && errno == ENOENT && mayMake()) {
        if (::mkdirat(here, step.name.c_str(), 0700) != 0 && errno != EEXIST) {
            problem_ = "bus folder " + given_ + " cannot be made: " + std::strerror(errno);
            return false;
        }
        // Opened and checked all the same: someone else may have made it first.
        fd = ::openat(here, step.name.c_str(), kStepFlags);
    }
    if (fd >= 0)
        return true;
    const std::string why = std::strerror(errno);
    return refuse(step.last ? why : pathOf(step.name) + ": " + why);
}

// Walks the target of a trusted link, read through the descriptor that was
// checked, in place of the link.
bool Walk::follow(int link, const std::string& path)
{
    if (++links_ > kMostLinks)
        return refuse(path + ": " + std::strerror(ELOOP));
    char target[PATH_MAX];
    const ssize_t size = ::readlinkat(link, "", target, sizeof target);
    if (size < 0)
        return refuse(path + ": " + std::strerror(errno));
    if (size == 0 || static_cast<std::size_t>(size) >= sizeof target)
        return refuse(path + ": " + std::strerror(size == 0 ? ENOENT : ENAMETOOLONG));
    const std::string text(target, static_cast<std::size_t>(size));
    if (text[0] == '/') {
        while (folders_.size() > 1) {
            ::close(folders_.back().fd);
            folders_.pop_back();
        }
    }
    std::deque<std::string> names = namesOf(text);
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        steps_.push_front({std::move(*name), false});
    return true;
}

// A folder above the bus folder: whoever may swap what is in it could lead
// the walk anywhere, unless a sticky bit keeps others' hands off what is not
// theirs.
bool Walk::checkAbove(const struct stat& info, const std::string& path)
{
    if (!S_ISDIR(info.st_mode))
        return refuse(path + " is not a folder");
    if (!ownerIsTrusted(info.st_uid))
        return refuse(path + " belongs to uid " + std::to_string(info.st_uid) + ", neither this user (uid " +
                      std::to_string(::geteuid()) + ") nor root");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return refuse(path + " is writable by others and not sticky (mode " + modeText(info.st_mode) + ")");
    return true;
}

bool Walk::checkBusFolder(const struct stat& info)
{
    if (!S_ISDIR(info.st_mode))
        return refuse("it is not a folder");
    if (info.st_uid != ::geteuid())
        return refuse("it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                      std::to_string(::geteuid()) + ")");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("others may write to it (mode " + modeText(info.st_mode) + ")");
    return true;
}

} // namespace

int openBusFolder(const std::string& given, std::string& problem)
{
    problem.clear();
    if (given.empty()) {
        problem = "bus folder refused: the path is empty";
        return -1;
    }
    // "link/" would name the folder the link leads to, not the link.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return Walk(given).run(path, problem);
}

} // namespace winport::bus
