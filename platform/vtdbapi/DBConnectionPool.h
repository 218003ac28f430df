// DBConnectionPool: the process's connections to one data source of the ODBC driver manager.
// The data source (driver, database, server, user, password) is an odbc.ini entry; the pool
// names it and nothing more, so no secret passes through the program.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class DBConnection;

class DBConnectionPool {
 public:
  // A data source name the pool accepts: 1 to 32 letters, digits and "_ - .".
  static bool validDSN(const std::string& dsn);

  // Sets up the process's pool on the data source: min_connections opened at once (at least
  // one), up to max_connections in all. 0, or -1 with the reason in error (the driver's
  // diagnostics). A pool already set up on another source is terminated first.
  static int init(const std::string& dsn, int min_connections, int max_connections,
                  std::string* error = nullptr);
  // The process's pool, or null before init and after terminate.
  static DBConnectionPool* Instance();
  // Closes every connection and drops the pool; connections still held are closed as they
  // come back.
  static void terminate();

  const std::string& dsn() const { return _dsn; }
  // Connections open and not in use, plus those that may still be opened.
  int availableCount();

  // A connection for one transaction (waits up to wait_ms while all are in use), or null
  // with the reason in error. Give it back with release.
  DBConnection* acquire(std::string* error, int wait_ms = 30000);
  void release(DBConnection* connection);

  ~DBConnectionPool();

 private:
  DBConnectionPool(const std::string& dsn, int max_connections);
  DBConnection* open(std::string* error);

  std::string _dsn;
  int _max;
  int _open = 0;
  bool _retired = false;   // terminated while connections were out
  std::vector<DBConnection*> _idle;
  std::mutex _mutex;
  std::condition_variable _returned;
};
