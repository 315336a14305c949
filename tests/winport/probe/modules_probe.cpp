// A library in a folder of its own that loads a neighbour by Windows name, to
// show that LoadLibraryW looks beside the library that calls it.
#include "winport/windows.h"

__attribute__((visibility("default"))) HMODULE probeLoadNeighbour()
{
    return LoadLibraryW(L"Probe_Neighbour.DLL");
}
