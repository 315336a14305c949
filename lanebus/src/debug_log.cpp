/*
 * Formats a printf-style message on the stack and passes it to the debugger output.
 */
#include "debug_log.h"

#include "platform.h"

#include <cstdarg>
#include <cstdio>

void debugLog(const char* format, ...)
{
    // A longer message is cut to 4999 characters plus the terminator.
    char text[5000];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments); // never past the buffer
    va_end(arguments);
    OutputDebugStringA(text);
}
