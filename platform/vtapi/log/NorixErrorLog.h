// NorixErrorLog: an entry in the operating system's error log (the system log, facility
// daemon, priority error): the identifier, the source file and line, and the text.
#pragma once

#include <cstdint>

// Writes one entry; the text is formatted like printf. Also logged under D_ALWAYS.
void NorixErrorLog(uint32_t id, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define VT_ERROR_LOG(id, ...) NorixErrorLog((id), __FILE__, __LINE__, __VA_ARGS__)
