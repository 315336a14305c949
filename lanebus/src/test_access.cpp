// Test builds only (LANEBUS_TEST_ACCESS): channel list entries with a device
// path of the test's choosing, for tests that serve a box's pipes themselves
// where neither a box nor its driver is present.
#include "lanebus/lanebus_test.h"

#include "c_boundary.h"
#include "library_state.h"


extern "C" {

LANEBUS_API int32_t lanebusTestAddChannel(const wchar_t* devicePath, int32_t kind)
{
    if (devicePath == nullptr)
        return LANEBUS_ENOCHANNEL;
    // Out of memory: no entry is added.
    return guardedCall(LANEBUS_ENOCHANNEL,
                       [&] { return appendChannelEntry(kDeviceName, devicePath, kind); });
}

} // extern "C"
