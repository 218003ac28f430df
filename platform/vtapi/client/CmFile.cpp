/*
 * Holds helpers shared by the commands: reading the host name from the record file, checking words
 * for non-ASCII bytes, ending the command with a message, and fitting text into columns. ReadCmRec
 * goes through OpenCmFile and cleans up what it read. The exit code and the truncation buffer are
 * process-wide state without locking.
 */
#include "client/CmFile.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "log/Printer.h"

const char* MyName = "vtcmd";

namespace {

int g_rc = 0;
char g_trunc[4096];

}  // namespace

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (!dir) return nullptr;
  std::string path = std::string(dir) + "/" + "Vantrel_CM";
  if (path.size() >= PATH_MAX) return nullptr;   // refused, never cut
  // The mask belongs to the whole process, so it is put back right after fopen. Under 022 a newly
  // created file gets mode 0644.
  mode_t old = umask(022);
  FILE* f = fopen(path.c_str(), mode);
  umask(old);
  return f;
}

char* ReadCmRec(const char* dir) {
  FILE* f = OpenCmFile(dir, "rb");
  if (!f) return nullptr;
  // One byte more than fread may fill, so the terminator fits at buf[256].
  char buf[257];
  size_t n = fread(buf, 1, 256, f);
  fclose(f);
  buf[n] = '\0';
  // The master writes the name with a line end; the name itself ends at the first one.
  buf[strcspn(buf, "\r\n")] = '\0';
  char* start = buf;
  while (*start == ' ' || *start == '\t') ++start;
  size_t len = strlen(start);
  while (len > 0 && (start[len - 1] == ' ' || start[len - 1] == '\t')) start[--len] = '\0';
  return strdup(start);
}

int nls_verify_string(const char*, const char* text) {
  if (!text) return 0;
  // The bytes are read as unsigned: where char is signed, 0xE9 would be negative and never exceed
  // 127.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p > 127) return 1;
  return 0;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* program) {
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    int rc = nls_verify_string(program, argv[i]);
    if (rc) return rc;
  }
  return 0;
}

void OutOfMemory() {
  dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
  exit(1);
}

void InternalErrors() {
  dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
  exit(1);
}

void set_rc(int code) { g_rc = code; }

int get_rc() { return g_rc; }

void NewLine() { dprintfx(0x83, 15, 6, "%1$s\n", ""); }

int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

const char* trunc_string(const char* text, int limit) {
  size_t len = strlen(text);
  // The cast turns a limit of -1 into 4294967295, so the text comes back unchanged.
  if (len < static_cast<unsigned>(limit)) return text;
  size_t n = static_cast<size_t>(limit);
  if (n > sizeof g_trunc - 1) n = sizeof g_trunc - 1;
  memcpy(g_trunc, text, n);
  g_trunc[n] = '\0';
  return g_trunc;
}
