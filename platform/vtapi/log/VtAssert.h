// Fatal checks: report source file, line and a message, then stop the process.
#pragma once

[[noreturn]] void vt_fatal(const char* file, int line, const char* msg);

#define VT_ASSERT(cond, msg)                        \
  do {                                              \
    if (!(cond)) vt_fatal(__FILE__, __LINE__, msg); \
  } while (0)

#define VT_FATAL(msg) vt_fatal(__FILE__, __LINE__, msg)
