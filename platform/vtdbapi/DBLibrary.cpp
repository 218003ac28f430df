#include "vtdbapi/DBLibrary.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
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
  std::lock_guard<std::mutex> hold(library_mutex);
  if (library) dlclose(library);
  library = nullptr;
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
