#include "log/NorixErrorLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "log/Printer.h"

void NorixErrorLog(uint32_t id, const char* file, int line, const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const char* base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "");
  // The text may come from configuration values: it is passed as data, never as a format.
  syslog(LOG_DAEMON | LOG_ERR, "%s[%08X] %s:%d %s", dprintf_command(), id, base, line, text);
  dprintfx(D_ALWAYS, "Error log entry %08X: %s\n", id, text);
}
