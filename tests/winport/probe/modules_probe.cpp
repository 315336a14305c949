// A library in a folder of its own that loads a neighbour by Windows name, to
// show that LoadLibraryW looks beside the library that calls it, and that
// LoadLibraryExW does so only when asked to search the default places.
#include "winport/windows.h"

__attribute__((visibility("default"))) HMODULE probeLoadNeighbour()
{
    return LoadLibraryW(L"Probe_Neighbour.DLL");
}

__attribute__((visibility("default"))) HMODULE probeLoadNeighbourEx(DWORD flags)
{
    return LoadLibraryExW(L"Probe_Neighbour.DLL", nullptr, flags);
}
