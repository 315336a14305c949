/*
 * Walks the text line by line, counting only data records, and changes the last checksum digit of
 * the chosen record. A '0' becomes '1' and any other digit becomes '0', so the checksum always
 * differs from before.
 */
#include "bad_record.h"

#include <stdexcept>

namespace boxtest {

std::string withBadChecksum(const std::string& hex, std::size_t dataRecord)
{
    std::string spoiled = hex;
    std::size_t seen = 0;
    for (std::size_t start = 0; start < spoiled.size();) {
        std::size_t end = spoiled.find('\n', start);
        if (end == std::string::npos)
            end = spoiled.size();
        std::size_t last = end; // past the checksum's last digit
        // A CRLF line end is stepped over, so the digit changed is the checksum's and not the
        // carriage return.
        if (last > start && spoiled[last - 1] == '\r')
            --last;
        // ":LLAAAATT...CC": the type is characters 7 and 8.
        const bool data = last - start >= 11 && spoiled[start] == ':' && spoiled.compare(start + 7, 2, "00") == 0;
        // Only type 00 lines advance seen: with dataRecord 1, the second data record is spoiled
        // and any type 04 lines before it are not counted.
        if (data && seen++ == dataRecord) {
            char& digit = spoiled[last - 1];
            digit = digit == '0' ? '1' : '0';
            return spoiled;
        }
        start = end + 1;
    }
    throw std::invalid_argument("the image has no data record " + std::to_string(dataRecord));
}

} // namespace boxtest
