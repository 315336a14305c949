// The steps of joining and leaving by name, for the tests that stop a device
// at one of them and the helper that dies there.
#pragma once

#include "simbus/device.h"

#include <string>

namespace simbustest {

// Lists fifteen membership steps, in the order this array gives them, and maps each step to the
// text of its enumerator so that tests which stop a device at a step can loop over the steps and
// print readable labels. The array and stepName are kept separately and by hand, so a step added
// to simbus::MembershipStep must be added to both.
constexpr simbus::MembershipStep kAllSteps[] = {
    simbus::MembershipStep::NameFileOpened,  simbus::MembershipStep::NameHeld,
    simbus::MembershipStep::FolderMade,      simbus::MembershipStep::FolderLocked,
    simbus::MembershipStep::PresenceHeld,    simbus::MembershipStep::SocketsBound,
    simbus::MembershipStep::DeadEntryLocked, simbus::MembershipStep::DeadEntryMoved,
    simbus::MembershipStep::DeadEntryCleared, simbus::MembershipStep::EntryPlaced,
    simbus::MembershipStep::EntryHidden,     simbus::MembershipStep::SocketsRemoved,
    simbus::MembershipStep::PresenceRemoved, simbus::MembershipStep::EntryRemoved,
    simbus::MembershipStep::NameReleased,
};

inline const char* stepName(simbus::MembershipStep step)
{
    using simbus::MembershipStep;
    // The switch has no default branch, so a compiler warning on unhandled enumerators can point
    // out a step that was added to the enum but not here.
    switch (step) {
    case MembershipStep::NameFileOpened: return "NameFileOpened";
    case MembershipStep::NameHeld: return "NameHeld";
    case MembershipStep::FolderMade: return "FolderMade";
    case MembershipStep::FolderLocked: return "FolderLocked";
    case MembershipStep::PresenceHeld: return "PresenceHeld";
    case MembershipStep::SocketsBound: return "SocketsBound";
    case MembershipStep::DeadEntryLocked: return "DeadEntryLocked";
    case MembershipStep::DeadEntryMoved: return "DeadEntryMoved";
    case MembershipStep::DeadEntryCleared: return "DeadEntryCleared";
    case MembershipStep::EntryPlaced: return "EntryPlaced";
    case MembershipStep::EntryHidden: return "EntryHidden";
    case MembershipStep::SocketsRemoved: return "SocketsRemoved";
    case MembershipStep::PresenceRemoved: return "PresenceRemoved";
    case MembershipStep::EntryRemoved: return "EntryRemoved";
    case MembershipStep::NameReleased: return "NameReleased";
    }
    // Reached only for a value outside the cases above, for example an integer cast to
    // MembershipStep, so the function never returns null.
    return "?";
}

} // namespace simbustest
