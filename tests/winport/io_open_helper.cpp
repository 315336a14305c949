// A host in a process of its own, for the tests of who may hold a device:
//   io_open_helper
// Reads commands from stdin, one a line, and answers each on stdout:
//   "open <host path>"  CreateFileW as the channel library opens a WinUSB
//                       device path: "opened", or "failed <error code>"
//   "close"             closes what it opened: "closed"
// End of input ends the process (closing what it holds, as any exit does).
#include "winport/windows.h"

#include <iostream>
#include <string>

int main()
{
    HANDLE held = INVALID_HANDLE_VALUE;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("open ", 0) == 0) {
            std::wstring path;
            for (const char c : line.substr(5))
                path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
            const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
            if (opened == INVALID_HANDLE_VALUE) {
                std::cout << "failed " << GetLastError() << std::endl;
                continue;
            }
            if (held != INVALID_HANDLE_VALUE)
                CloseHandle(held);
            held = opened;
            std::cout << "opened" << std::endl;
        } else if (line == "close") {
            if (held != INVALID_HANDLE_VALUE)
                CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            std::cout << "closed" << std::endl;
        }
    }
    return 0;
}
