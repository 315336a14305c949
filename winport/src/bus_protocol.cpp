#include "winport/bus_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace winport::bus {

std::string endpointSocketName(std::uint8_t address)
{
    char name[8];
    std::snprintf(name, sizeof name, "ep%02x", address);
    return name;
}

std::string busDirectory()
{
    if (const char* dir = std::getenv("WINPORT_BUS_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/kovaflash-bus";
    return "/tmp/kovaflash-bus-" + std::to_string(::getuid());
}

} // namespace winport::bus
