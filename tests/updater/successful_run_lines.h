// The log lines of an update in which the box is back at the first test both
// times, as the log pane receives them (a format's line feed as a blank).
#pragma once

#include <string>
#include <vector>

namespace workertest {

inline const std::vector<std::string> kSuccessLines = {
    "Thread Started ",     "Opening File ... ",  "File opened ",
    "Starting download ... ", "usb_handle=0",    "Reset Box / Start Bootloader ... ",
    "Reconnected ",        "usb_handle=0",       "Connect command OK ",
    "Downloading... ",     "Download successfull ", "Sleep done ",
    "End Programming ",    "Reset Box ",         "Reconnected ",
};

} // namespace workertest
