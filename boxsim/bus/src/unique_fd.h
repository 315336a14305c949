// The device side owns its descriptors as the file writers do.
#pragma once

#include "filewrite/unique_fd.h"

namespace simbus {
using filewrite::UniqueFd;
} // namespace simbus
