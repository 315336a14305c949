// Test builds only (LANEBUS_TEST_ACCESS): channel list entries with a device
// path of the test's choosing, for tests that serve a box's pipes themselves
// where neither a box nor its driver is present.
#include "lanebus/lanebus_test.h"

#include "library_state.h"

#include <cstdio>
#include <memory>

extern "C" {

LANEBUS_API int32_t lanebusTestAddChannel(const wchar_t* devicePath, int32_t kind)
{
    if (devicePath == nullptr)
        return LANEBUS_ENOCHANNEL;
    ChannelList& list = library().channelList;
    auto entry = std::make_unique<ChannelEntry>();
    entry->id = list.count;
    std::snprintf(entry->name.data(), entry->name.size(), "MERO28B #%d", entry->id);
    entry->kind = kind;
    entry->devicePath = devicePath;
    const std::int32_t id = entry->id;
    list.append(std::move(entry));
    return id;
}

} // extern "C"
