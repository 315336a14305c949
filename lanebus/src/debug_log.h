#pragma once

// Formats printf-style and hands the text to the debugger output.
void debugLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
