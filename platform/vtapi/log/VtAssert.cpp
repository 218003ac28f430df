/*
 * Formats a fatal report, gives it to the default printer or, without one, to stderr, and aborts.
 */
#include "log/VtAssert.h"

#include <cstdio>
#include <cstdlib>

#include "log/Printer.h"

void vt_fatal(const char* file, int line, const char* msg) {
  Printer* p = Printer::defPrinter();
  char text[1024];
  snprintf(text, sizeof text, "%s: Fatal error at line %d in file %s: %s\n", dprintf_command(),
           line, file, msg ? msg : "");
  if (p) {
    p->print(D_ALWAYS | D_ERROR, text);
    // abort runs no destructors, so flush now.
    p->flushPrint();
  }
  // stderr sees it in every case.
  if (!p) fputs(text, stderr);
  abort();
}
