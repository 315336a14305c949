/*
 * Writes one download packet: four fixed bytes, the address and then the count, each high byte
 * first, the sequence byte and the data, and returns 11 plus count.
 */
#include "download_packet.h"

#include <cstring>

namespace download {

std::size_t buildPacket(std::uint8_t* packet, std::uint32_t address, std::size_t count,
                        std::uint8_t sequence, const std::uint8_t* data)
{
    packet[0] = 0x31;
    packet[1] = 0x03;
    packet[2] = 0x80;
    packet[3] = 0x01;
    packet[4] = static_cast<std::uint8_t>(address >> 24);
    packet[5] = static_cast<std::uint8_t>(address >> 16);
    packet[6] = static_cast<std::uint8_t>(address >> 8);
    packet[7] = static_cast<std::uint8_t>(address);
    // Only the count's low 16 bits go in; kMaxData keeps it well inside them.
    packet[8] = static_cast<std::uint8_t>(count >> 8);
    packet[9] = static_cast<std::uint8_t>(count);
    packet[10] = sequence;
    std::memcpy(packet + kHeaderSize, data, count);
    return kHeaderSize + count;
}

} // namespace download
