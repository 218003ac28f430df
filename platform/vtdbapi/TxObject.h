// TxObject: one transaction on a connection of the pool. Statements are SQL texts with "?"
// markers; every value goes in as a bound parameter, never into the text. Without
// auto-commit, what is not committed is rolled back when the object ends.
#pragma once

#include <string>
#include <vector>

#include "vtdbapi/DBObj.h"

class DBConnection;
class DBConnectionPool;

class TxObject {
 public:
  // Takes a connection from the pool (none when the pool is null or has none to give).
  explicit TxObject(DBConnectionPool* pool);
  ~TxObject();
  TxObject(const TxObject&) = delete;
  TxObject& operator=(const TxObject&) = delete;

  bool connected() const { return _connection != nullptr; }
  // 0, or -1 (error()).
  int setAutoCommit(bool on);
  int commit();
  int rollback();

  // Runs a statement; 0, or -1 (error()). changed: the rows it changed, when not null.
  int execute(const std::string& sql, const DBRow& params = {}, long* changed = nullptr);
  // Runs one statement once per parameter row (prepared once); 0, or -1 at the first failure.
  int executeBatch(const std::string& sql, const std::vector<DBRow>& rows);
  // Runs a query and reads every row as the kinds say: 0 when rows were read, 1 when none,
  // -1 on failure (error()). At most max_rows rows are read (more fail the query).
  int query(const std::string& sql, const DBRow& params, const std::vector<DBValue::Kind>& kinds,
            std::vector<DBRow>& rows, size_t max_rows = 1000000);
  // The row object's select (its first column alone when first_column): 0 when rows were
  // read into obj.rows, 1 when none, -1 on failure. where: a condition with "?" markers and
  // its parameters (empty: every row).
  int query(DBObj& obj, const std::string& where, bool first_column, const DBRow& params = {});

  // The last failure: the statement's first words and the driver's diagnostics.
  const std::string& error() const { return _error; }

 private:
  DBConnectionPool* _pool;
  DBConnection* _connection = nullptr;
  bool _auto_commit = true;
  bool _pending = false;   // statements run since the last commit or roll-back
  std::string _error;
};
