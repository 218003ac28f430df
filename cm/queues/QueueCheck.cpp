/*
 * Formats a failed check's message on the stack and ends in vt_fatal.
 */
#include "cm/queues/QueueCheck.h"

#include <cstdarg>
#include <cstdio>

#include "log/VtAssert.h"

void queue_fatal(const char* file, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 1023 characters.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vt_fatal(file, line, msg);
}
