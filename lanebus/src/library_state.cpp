#include "library_state.h"

#include <cstdio>
#include <new>

LibraryState& library() noexcept
{
    // Built in place rather than on the heap, so that no call can fail on it,
    // and never destroyed.
    alignas(LibraryState) static unsigned char storage[sizeof(LibraryState)];
    static LibraryState* const state = new (storage) LibraryState;
    return *state;
}

void ChannelList::append(std::unique_ptr<ChannelEntry> entry) noexcept
{
    ChannelEntry* added = entry.get();
    if (last == nullptr)
        first = std::move(entry);
    else
        last->next = std::move(entry);
    last = added;
    ++count;
}

const ChannelEntry* ChannelList::find(std::uint32_t id) const noexcept
{
    for (const ChannelEntry* entry = first.get(); entry != nullptr; entry = entry->next.get())
        if (static_cast<std::uint32_t>(entry->id) == id)
            return entry;
    return nullptr;
}

void freeChannelList() noexcept
{
    ChannelList& list = library().channelList;
    // One entry at a time, so that a long list never recurses in destructors.
    std::unique_ptr<ChannelEntry> entry = std::move(list.first);
    while (entry)
        entry = std::move(entry->next);
    list.last = nullptr;
    list.count = 0;
}

std::int32_t appendChannelEntry(const char* deviceName, std::wstring devicePath, std::int32_t kind)
{
    ChannelList& list = library().channelList;
    auto entry = std::make_unique<ChannelEntry>(); // the only step that can fail: the list is untouched
    entry->id = list.count;
    std::snprintf(entry->name.data(), entry->name.size(), "%s #%d", deviceName, entry->id);
    entry->kind = kind;
    entry->devicePath = std::move(devicePath);
    const std::int32_t id = entry->id;
    list.append(std::move(entry));
    return id;
}

bool isHandleInRange(std::int32_t handle) noexcept { return handle >= 0 && handle < kChannelSlots; }

Channel* channelFor(std::int32_t handle) noexcept
{
    return isHandleInRange(handle) ? library().channelTable[static_cast<std::size_t>(handle)].get()
                                   : nullptr;
}
