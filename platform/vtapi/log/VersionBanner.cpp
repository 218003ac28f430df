/*
 * Builds one banner line for a program, as a string or through the default printer, from a single
 * shared format.
 */
#include "log/VersionBanner.h"

#include <stdio.h>

#include "log/Printer.h"

namespace {
const char* const kFormat = "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n";
}  // namespace

std::string versionBanner(const char* program) {
  char line[256];
  // A line over 255 characters is cut and loses its newline.
  snprintf(line, sizeof line, kFormat, program, VT_RELEASE, VT_SERVICE_LEVEL, VT_BUILD_DATE,
           VT_BUILD_OS, VT_BUILD_VALUE);
  return line;
}

void printVersionBanner(const char* program) {
  dprintfx(0x83, 1, 1, kFormat, program, VT_RELEASE, VT_SERVICE_LEVEL, VT_BUILD_DATE, VT_BUILD_OS,
           VT_BUILD_VALUE);
}
