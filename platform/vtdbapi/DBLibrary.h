// DBLibrary: the ODBC driver manager (unixODBC) as the configuration database library uses
// it, and the library's trace hook.
#pragma once

class DBLibrary {
 public:
  // Loads the driver manager by name ("libodbc.so"; the runtime name "libodbc.so.2" when the
  // development link is not installed): nonzero when it could be loaded.
  static int init(const char* name);
  // Gives back what init loaded; the connections already open keep their library.
  static void release();
};

// Tracing of the database library: on or off, and the routine its lines go to (none: standard
// error). Lines name the statement and the driver's diagnostics, never a bound value.
void dbtrace_config(int on);
void dbtrace_register(void (*routine)(const char* line));
// Writes one trace line when tracing is on.
void dbtrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
