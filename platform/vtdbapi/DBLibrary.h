// DBLibrary: the ODBC driver manager (unixODBC) as the configuration database library uses
// it, and the library's trace hook.
#pragma once

#include <string>

class DBLibrary {
 public:
  // Loads the driver manager by name ("libodbc.so"; the runtime name "libodbc.so.2" when the
  // development link is not installed): nonzero when it could be loaded.
  static int init(const char* name);
  // Forgets what init loaded (the library stays mapped; open connections keep using it).
  static void release();

  // The database location file: "Vantrel.cfgloc" in the directory of the master configuration
  // file at master_path.
  static std::string defcfgloc(const std::string& master_path);
  // The data source name of a location file: the first word of its first line that is
  // neither blank nor a comment; empty when there is none or the file cannot be read.
  static std::string get_dsn(const std::string& location_file);
};

// Tracing of the database library: on or off, and the routine its lines go to (none: standard
// error). Lines name the statement and the driver's diagnostics, never a bound value.
void dbtrace_config(int on);
void dbtrace_register(void (*routine)(const char* line));
// Writes one trace line when tracing is on.
void dbtrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
