// A WinUSB device in a process of its own that dies (SIGKILL) in the middle
// of joining or leaving, as a killed box does:
//   simbus_dying_device <bus folder> <entry name> <kill point> <life>...
// <kill point>: N, right after its N-th step; or a step's name, right after
// the first step of that name. Before it dies it prints the step's name.
// <life>: "leave" leaves after joining (the end of the process leaves
// anyway); "presence-in-the-making" first leaves only ".present-new" in its
// hidden folders when it dies after FolderLocked, as dying while making the
// presence file does. It exits 0 if it lives through, 2 on an error.
#include "membership_steps.h"

#include "simbus/device.h"
#include "winport/bus_protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

void leavePresenceInTheMaking(const std::string& classFolder, const std::string& name)
{
    DIR* dir = ::opendir(classFolder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, ("." + name + "-").c_str(), name.size() + 2) != 0)
            continue;
        const std::string file = classFolder + "/" + entry->d_name + "/.present-new";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    ::closedir(dir);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <bus folder> <entry name> <kill point> [leave] [presence-in-the-making]\n",
                     argv[0]);
        return 2;
    }
    const std::string busDir = argv[1];
    const std::string name = argv[2];
    const std::string killPoint = argv[3];
    bool leave = false;
    bool presenceInTheMaking = false;
    for (int i = 4; i < argc; ++i) {
        leave = leave || std::strcmp(argv[i], "leave") == 0;
        presenceInTheMaking = presenceInTheMaking || std::strcmp(argv[i], "presence-in-the-making") == 0;
    }
    const bool byCount = killPoint.find_first_not_of("0123456789") == std::string::npos;
    const long killAt = byCount ? std::atol(killPoint.c_str()) : 0;

    simbus::DeviceConfig config;
    config.busDir = busDir;
    config.entryName = name;
    long steps = 0;
    config.afterStep = [&](simbus::MembershipStep step) {
        ++steps;
        if (byCount ? steps != killAt : killPoint != simbustest::stepName(step))
            return;
        if (presenceInTheMaking && step == simbus::MembershipStep::FolderLocked)
            leavePresenceInTheMaking(busDir + "/" + winport::bus::kWinUsbClassFolder, name);
        std::printf("%s\n", simbustest::stepName(step));
        std::fflush(stdout);
        ::raise(SIGKILL);
    };
    try {
        simbus::Device device(config);
        device.join();
        if (leave)
            device.leave();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simbus_dying_device: %s\n", e.what());
        return 2;
    }
    return 0;
}
