// The library's entry point on Windows; the library needs no set-up of its own.
#ifdef _WIN32
#include <windows.h>

extern "C" __declspec(dllexport) BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
