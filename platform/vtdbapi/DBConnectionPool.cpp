/*
 * Keeps a bounded set of ODBC connections to one data source and lends them out. init fills a pool
 * and only then publishes it; acquire hands out an idle connection or opens another within the
 * limit, and release takes it back or closes it. _open counts idle, lent and opening connections
 * together, so a retired pool is finished when _open equals the idle count, and terminate or
 * release then deletes it.
 */
#include "vtdbapi/DBConnectionPool.h"

#include <chrono>

#include "vtdbapi/DBConnection.h"
#include "vtdbapi/DBLibrary.h"

namespace {

std::mutex instance_mutex;
DBConnectionPool* instance = nullptr;

}  // namespace

// ODBC wants this order: disconnect, then the connection handle, then the environment. Null
// handles are skipped, so open can delete a half-built connection.
DBConnection::~DBConnection() {
  if (connected) SQLDisconnect(dbc);
  if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

std::string db_diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* state) {
  std::string out;
  // Records are numbered from 1 and at most eight are read. With no record at all, state is left
  // as it was.
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR sqlstate[6] = {0};
    SQLCHAR message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, sqlstate, &native, message, sizeof message, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    if (i == 1 && state) *state = reinterpret_cast<char*>(sqlstate);
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<char*>(sqlstate);
    out += ": ";
    out += reinterpret_cast<char*>(message);
  }
  return out.empty() ? std::string("no diagnostics") : out;
}

bool DBConnectionPool::validDSN(const std::string& dsn) {
  if (dsn.empty() || dsn.size() > 32) return false;
  for (char c : dsn) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

DBConnectionPool::DBConnectionPool(const std::string& dsn, int max_connections)
    : _dsn(dsn), _max(max_connections) {}

DBConnectionPool::~DBConnectionPool() {
  for (DBConnection* c : _idle) delete c;
}

DBConnection* DBConnectionPool::open(std::string* error) {
  auto* c = new DBConnection;
  // The caller builds the reason first, as delete c frees the handle that the diagnostics come
  // from.
  auto fail = [&](const std::string& why) -> DBConnection* {
    if (error) *error = "data source " + _dsn + ": " + why;
    dbtrace("DBConnectionPool: data source %s: %s", _dsn.c_str(), why.c_str());
    delete c;
    return nullptr;
  };
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c->env)))
    return fail("cannot allocate an ODBC environment");
  // The version must be set before a connection handle can be allocated from the environment.
  SQLSetEnvAttr(c->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, c->env, &c->dbc)))
    return fail("cannot allocate an ODBC connection");
  SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
  // The name alone: driver, database and credentials stay in odbc.ini.
  SQLRETURN rc = SQLConnect(c->dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(_dsn.c_str())),
                            SQL_NTS, nullptr, 0, nullptr, 0);
  if (!SQL_SUCCEEDED(rc)) return fail(db_diagnostics(SQL_HANDLE_DBC, c->dbc));
  c->connected = true;
  return c;
}

int DBConnectionPool::init(const std::string& dsn, int min_connections, int max_connections,
                           std::string* error) {
  if (!validDSN(dsn)) {
    if (error) *error = "\"" + dsn.substr(0, 64) + "\" is not a data source name (1 to 32 letters, digits, _ - .)";
    return -1;
  }
  if (max_connections < 1) max_connections = 1;
  if (min_connections < 1) min_connections = 1;
  if (min_connections > max_connections) min_connections = max_connections;
  // An earlier pool goes first, whatever its source, so a failed connection below leaves the
  // process without a pool.
  terminate();
  auto* pool = new DBConnectionPool(dsn, max_connections);
  for (int i = 0; i < min_connections; ++i) {
    DBConnection* c = pool->open(error);
    if (!c) {
      delete pool;
      return -1;
    }
    pool->_idle.push_back(c);
    ++pool->_open;
  }
  std::lock_guard<std::mutex> hold(instance_mutex);
  instance = pool;
  return 0;
}

DBConnectionPool* DBConnectionPool::Instance() {
  std::lock_guard<std::mutex> hold(instance_mutex);
  return instance;
}

void DBConnectionPool::terminate() {
  DBConnectionPool* pool;
  {
    std::lock_guard<std::mutex> hold(instance_mutex);
    pool = instance;
    instance = nullptr;
  }
  if (!pool) return;
  bool idle;
  {
    std::lock_guard<std::mutex> hold(pool->_mutex);
    pool->_retired = true;
    idle = static_cast<int>(pool->_idle.size()) == pool->_open;
  }
  // Connections still out close the pool as the last of them comes back.
  if (idle) delete pool;
}

int DBConnectionPool::availableCount() {
  std::lock_guard<std::mutex> hold(_mutex);
  // With _max 5, 3 open and 1 of them idle, this gives 1 + 2 = 3.
  return static_cast<int>(_idle.size()) + (_max - _open);
}

DBConnection* DBConnectionPool::acquire(std::string* error, int wait_ms) {
  std::unique_lock<std::mutex> hold(_mutex);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (!_idle.empty()) {
      DBConnection* c = _idle.back();
      _idle.pop_back();
      return c;
    }
    if (_open < _max) {
      // The place is counted before the lock is dropped, so threads connecting at the same time
      // cannot pass _max. Connecting is slow and runs unlocked; a failure gives the place back and
      // wakes a waiter.
      ++_open;
      hold.unlock();
      DBConnection* c = open(error);
      if (!c) {
        hold.lock();
        --_open;
        _returned.notify_one();
      }
      return c;
    }
    // A time-out alone is no failure: if a connection or a place is free by now, the loop takes
    // it.
    if (_returned.wait_until(hold, until) == std::cv_status::timeout && _idle.empty() &&
        _open >= _max) {
      if (error) *error = "data source " + _dsn + ": every connection of the pool is in use";
      return nullptr;
    }
  }
}

void DBConnectionPool::release(DBConnection* connection) {
  if (!connection) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(_mutex);
    if (connection->broken || _retired) {
      delete connection;
      --_open;
      // Retired with 2 open and 1 idle, closing the returned one leaves 1 and 1, so the pool can
      // go; its destructor closes the idle one.
      last = _retired && static_cast<int>(_idle.size()) == _open;
    } else {
      _idle.push_back(connection);
    }
    _returned.notify_one();
  }
  // Done after the lock is released, since the mutex is a member of the pool.
  if (last) delete this;
}
