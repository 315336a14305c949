// Faults that no peer can cause, for tests only: compiled in when the build
// has WINPORT_TEST_HOOKS (test builds), absent from the product.
#pragma once

#include "winport/windows.h"

#ifdef WINPORT_TEST_HOOKS

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace winport::testhooks {

// The call `skip` + 1 from now of the named service fails with `error`
// (skip 0: the very next call). One fault at a time per service.
void failCreateEvent(int skip, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
void failCreateThread(int skip, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
void failSetThreadPriority(int skip, DWORD error = ERROR_ACCESS_DENIED);
// An overlapped read (ReadFile or WinUsb_ReadPipe) refused at once: the call
// returns FALSE with `error`, nothing is started and no event is signalled.
void refuseRead(int skip, DWORD error = ERROR_INVALID_USER_BUFFER);
// GetOverlappedResult fails with `error`, whatever the state of the transfer
// it is asked about (which it leaves as it is).
void failOverlappedResult(int skip, DWORD error = ERROR_IO_INCOMPLETE);
// Runs `action` once, in the next enumeration, right after it has checked
// the bus folder and before it lists anything in it: the moment at which
// another user would swap the folder for one of theirs.
void beforeBusFolderIsListed(std::function<void()> action);
// Runs `action` once, in the next bus::takePresence call, after it has opened
// the dead entry's presence file and before it locks it: the moment at which
// another device may take the same entry over first.
void beforeTakingPresence(std::function<void()> action);
// Runs `action` once, in the next connection to a device socket, after the
// socket file has been opened and checked and before it is connected to: the
// moment at which someone may put another socket, or a link, under its name.
void beforeConnectingToDevice(std::function<void()> action);
// The bus folder's check that /proc is mounted looks in `folder` instead of
// /proc (empty: /proc again), so that a test can show a host without it.
void lookForProcIn(std::string folder);
// Clears every armed fault and action.
void reset();

// Handles open in the process now (events, threads, files, ...), so that a
// test can tell whether a sequence of calls leaves one behind.
std::size_t liveHandleCount();

// Sleep calls in the process so far, by how long they asked for.
struct SleepCalls {
    std::uint64_t zero = 0;  // Sleep(0)
    std::uint64_t timed = 0; // any longer time
};
SleepCalls sleepCalls();

// Used by winport itself: fires() is true (with the error set) when the armed
// fault fires now; noteSleep() counts a Sleep call.
enum class Service { CreateEvent, CreateThread, SetThreadPriority, ReadRefused, OverlappedResult, Count };
bool fires(Service service);
void runBeforeBusFolderIsListed();
void runBeforeTakingPresence();
void runBeforeConnectingToDevice();
std::string procFolder();
void noteSleep(DWORD milliseconds);

} // namespace winport::testhooks

#endif
