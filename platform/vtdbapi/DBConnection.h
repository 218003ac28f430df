// DBConnection: one ODBC connection of the pool (private to vtdbapi).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

struct DBConnection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  bool broken = false;   // a failure of the connection itself: closed, not given back

  ~DBConnection();
};

// The diagnostics of a handle as one text ("SQLSTATE: message; ..."); state receives the
// first SQLSTATE when not null.
std::string db_diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* state = nullptr);
