#include "vtdbapi/DBLibrary.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace {

std::mutex library_mutex;
void* library = nullptr;
std::atomic<int> trace_on{0};
std::atomic<void (*)(const char*)> trace_routine{nullptr};

}  // namespace

int DBLibrary::init(const char* name) {
  std::lock_guard<std::mutex> hold(library_mutex);
  if (library) return 1;
  if (name && *name) library = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  if (!library) library = dlopen("libodbc.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    dbtrace("DBLibrary::init: cannot load %s: %s", name ? name : "(none)", dlerror());
    return 0;
  }
  return 1;
}

void DBLibrary::release() {
  // The handle is forgotten, the library stays mapped: the driver manager is linked in as
  // well, and its drivers' allocations must stay attributable until the process ends.
  std::lock_guard<std::mutex> hold(library_mutex);
  library = nullptr;
}

std::string DBLibrary::defcfgloc(const std::string& master_path) {
  size_t slash = master_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : master_path.substr(0, slash ? slash : 1);
  return dir + "/Vantrel.cfgloc";
}

std::string DBLibrary::get_dsn(const std::string& location_file) {
  std::ifstream in(location_file);
  std::string line;
  int lines = 0;
  while (in && std::getline(in, line) && ++lines <= 1000) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_first_of(" \t\r", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  }
  return std::string();
}

void db_pin_installer_library() {
  // The driver manager loads its installer library for every connection and unloads it
  // after the last; kept mapped, its ini cache is read once per process, not per connection.
  static void* pinned = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)pinned;
}

void dbtrace_config(int on) { trace_on = on; }

void dbtrace_register(void (*routine)(const char* line)) { trace_routine = routine; }

void dbtrace(const char* fmt, ...) {
  if (!trace_on) return;
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (void (*r)(const char*) = trace_routine.load()) r(line);
  else fprintf(stderr, "%s\n", line);
}

#if defined(__SANITIZE_ADDRESS__)
// The driver manager and the drivers keep allocations of their own for the life of the
// process (ini caches, driver globals); the leak checker is told not to report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libodbcinst.so\nleak:libodbc.so\nleak:psqlodbcw.so\nleak:psqlodbca.so\n"
         "leak:libsqlite3odbc\nleak:libsqlite3.so\n";
}
#endif
