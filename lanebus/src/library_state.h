// The process-wide state that every exported function shares: the table of
// open channels and the channel list of the last enumeration.
#pragma once

#include "channel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

constexpr int kChannelSlots = 64;
constexpr std::size_t kChannelNameSize = 100;

struct ChannelEntry {
    std::int32_t id = 0;
    std::array<char, kChannelNameSize> name{};
    std::wstring devicePath; // as SetupAPI reports it
    std::unique_ptr<ChannelEntry> next;
    std::int32_t kind = 0;
};

struct ChannelList {
    std::unique_ptr<ChannelEntry> first;
    ChannelEntry* last = nullptr;
    std::int32_t count = 0;

    void append(std::unique_ptr<ChannelEntry> entry) noexcept;
    const ChannelEntry* find(std::uint32_t id) const noexcept;
};

struct LibraryState {
    std::array<std::unique_ptr<Channel>, kChannelSlots> channelTable;
    ChannelList channelList;
    bool initialized = false;
};

// The one instance; never destroyed, so that reader threads still running at
// process exit never meet freed state.
LibraryState& library() noexcept;

// Frees every entry in list order and empties the list.
void freeChannelList() noexcept;

// The device name in every channel name ("MERO28B #0", ...).
constexpr const char* kDeviceName = "MERO28B";

// Appends an entry with the next id, named "%s #%d" from the device name and
// that id; returns the id. When memory runs out it throws and leaves the list
// as it was.
std::int32_t appendChannelEntry(const char* deviceName, std::wstring devicePath, std::int32_t kind);

// The channel in a slot: null for a handle outside 0 to 63 or an empty slot.
Channel* channelFor(std::int32_t handle) noexcept;
bool isHandleInRange(std::int32_t handle) noexcept;
