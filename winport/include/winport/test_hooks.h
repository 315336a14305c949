// Faults that no peer can cause, for tests only: compiled in when the build
// has WINPORT_TEST_HOOKS (test builds), absent from the product.
#pragma once

#include "winport/windows.h"

#ifdef WINPORT_TEST_HOOKS

namespace winport::testhooks {

// The call `skip` + 1 from now of the named service fails with `error`
// (skip 0: the very next call). One fault at a time per service.
void failCreateEvent(int skip, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
void failCreateThread(int skip, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
void failSetThreadPriority(int skip, DWORD error = ERROR_ACCESS_DENIED);
// An overlapped read (ReadFile or WinUsb_ReadPipe) refused at once: the call
// returns FALSE with `error`, nothing is started and no event is signalled.
void refuseRead(int skip, DWORD error = ERROR_INVALID_USER_BUFFER);
// Clears every armed fault.
void reset();

// Used by winport itself: true (with the error set) when the armed fault fires now.
enum class Service { CreateEvent, CreateThread, SetThreadPriority, ReadRefused, Count };
bool fires(Service service);

} // namespace winport::testhooks

#endif
