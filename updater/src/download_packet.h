// The messages that the update writes to the box: download packets and the
// three box commands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace download {

constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kMaxData = 1009;
constexpr std::size_t kMaxPacket = kHeaderSize + kMaxData; // 1020

constexpr std::uint8_t kBootloaderCommand[2] = {0x10, 0x02};
constexpr std::uint8_t kEndProgrammingCommand[2] = {0x10, 0x01};
constexpr std::uint8_t kResetCommand = 0x11;

// Writes the packet for `count` (1 to kMaxData) bytes at `address` into
// `packet` (room for kMaxPacket bytes) and returns its length.
std::size_t buildPacket(std::uint8_t* packet, std::uint32_t address, std::size_t count,
                        std::uint8_t sequence, const std::uint8_t* data);

} // namespace download
