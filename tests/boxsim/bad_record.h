// An Intel HEX text with one data record spoiled, for downloads that must
// break off in the middle of an image.
#pragma once

#include <cstddef>
#include <string>

namespace boxtest {

// `hex` with the checksum of its data record number `dataRecord` (from 0;
// other record types are not counted) changed, so that a reader stops there
// with a checksum error after handing on the records before it. Throws
// std::invalid_argument when `hex` has no such record.
std::string withBadChecksum(const std::string& hex, std::size_t dataRecord);

} // namespace boxtest
