/*
 * Runs SQL on a connection borrowed from the pool for the object's lifetime. execute, executeBatch
 * and query each prepare a statement, bind the values of a DBRow to its ? marks, run it and free
 * it on return; a failure gives -1 with the reason in _error. _pending notes that work may be
 * uncommitted, and the destructor uses it to roll back before the connection is released. A
 * statement failure that shows a lost connection marks it broken, and release then closes it.
 */
#include "vtdbapi/TxObject.h"

#include <cstring>

#include "vtdbapi/DBConnection.h"
#include "vtdbapi/DBConnectionPool.h"
#include "vtdbapi/DBLibrary.h"

namespace {

constexpr size_t MAX_VALUE = 1u << 20;   // bytes of one text read back

// The statement's first words, for messages (values are never in the text).
std::string head(const std::string& sql) { return sql.substr(0, 60); }

struct Statement {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Statement() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// Binds params to the prepared statement; the lengths live in lens until it runs.
bool bind(SQLHSTMT h, const DBRow& params, std::vector<SQLLEN>& lens) {
  // Sized once, before binding: the driver keeps the addresses of the items in lens and of the
  // values in params, so neither may move or go away before SQLExecute.
  lens.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    const DBValue& v = params[i];
    SQLRETURN rc;
    if (v.kind == DBValue::NUMBER) {
      lens[i] = 0;
      rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT,
                            SQL_BIGINT, 0, 0, const_cast<int64_t*>(&v.number), 0, &lens[i]);
    } else {
      lens[i] = static_cast<SQLLEN>(v.text.size());
      // Drivers may refuse a column size of 0, so an empty text is declared with size 1. Its
      // length stays 0, which makes it an empty text and not SQL NULL.
      SQLULEN size = v.text.empty() ? 1 : v.text.size();
      rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                            SQL_VARCHAR, size, 0, const_cast<char*>(v.text.c_str()),
                            static_cast<SQLLEN>(v.text.size() + 1), &lens[i]);
    }
    if (!SQL_SUCCEEDED(rc)) return false;
  }
  return true;
}

// Records the diagnostics of a failed call on sql in error (a lost connection is marked
// broken, so the pool drops it); -1.
int failed(DBConnection* c, std::string& error, const std::string& sql, SQLSMALLINT type,
           SQLHANDLE h) {
  std::string state;
  error = head(sql) + ": " + db_diagnostics(type, h, &state);
  // Class 08 is the connection exceptions: 08S01 marks the connection, 42000 does not. Without
  // diagnostics state is empty and nothing is marked.
  if (state.compare(0, 2, "08") == 0) c->broken = true;
  dbtrace("TxObject: %s", error.c_str());
  return -1;
}

// Prepares sql on the connection into st; 0, or -1 with error set.
int prepare(DBConnection* c, std::string& error, const std::string& sql, Statement& st) {
  // No statement handle exists yet, so the diagnostics are read from the connection.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st.h)))
    return failed(c, error, sql, SQL_HANDLE_DBC, c->dbc);
  if (!SQL_SUCCEEDED(SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)))
    return failed(c, error, sql, SQL_HANDLE_STMT, st.h);
  return 0;
}

}  // namespace

TxObject::TxObject(DBConnectionPool* pool) : _pool(pool) {
  if (!pool) {
    _error = "no connection pool";
    return;
  }
  // May wait for a free connection. On failure _connection is null and _error holds acquire's
  // reason, which the later calls leave in place.
  _connection = pool->acquire(&_error);
}

TxObject::~TxObject() {
  if (!_connection) return;
  if (!_auto_commit) {
    // Rolled back first, because switching auto-commit on would commit an open transaction. The
    // switch is made so that the next borrower starts in auto-commit mode.
    if (_pending) SQLEndTran(SQL_HANDLE_DBC, _connection->dbc, SQL_ROLLBACK);
    SQLSetConnectAttr(_connection->dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  }
  _pool->release(_connection);
}

int TxObject::setAutoCommit(bool on) {
  if (!_connection) return -1;
  SQLRETURN rc = SQLSetConnectAttr(
      _connection->dbc, SQL_ATTR_AUTOCOMMIT,
      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
  if (!SQL_SUCCEEDED(rc)) {
    _error = "cannot set auto-commit: " + db_diagnostics(SQL_HANDLE_DBC, _connection->dbc);
    return -1;
  }
  _auto_commit = on;
  _pending = false;
  return 0;
}

int TxObject::commit() {
  if (!_connection) return -1;
  if (_auto_commit) return 0;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, _connection->dbc, SQL_COMMIT);
  if (!SQL_SUCCEEDED(rc)) {
    // _pending is not cleared here, so work left by a failed commit is still rolled back by the
    // destructor.
    _error = "commit failed: " + db_diagnostics(SQL_HANDLE_DBC, _connection->dbc);
    dbtrace("TxObject: %s", _error.c_str());
    return -1;
  }
  _pending = false;
  return 0;
}

int TxObject::rollback() {
  if (!_connection) return -1;
  if (_auto_commit) return 0;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, _connection->dbc, SQL_ROLLBACK);
  _pending = false;
  if (!SQL_SUCCEEDED(rc)) {
    _error = "roll-back failed: " + db_diagnostics(SQL_HANDLE_DBC, _connection->dbc);
    return -1;
  }
  return 0;
}

int TxObject::executeBatch(const std::string& sql, const std::vector<DBRow>& rows) {
  if (!_connection) {
    if (_error.empty()) _error = "no connection";
    return -1;
  }
  dbtrace("TxObject: %s (%zu rows)", head(sql).c_str(), rows.size());
  Statement st;
  auto fail = [&](SQLSMALLINT type, SQLHANDLE h) { return failed(_connection, _error, sql, type, h); };
  if (prepare(_connection, _error, sql, st) != 0) return -1;
  // Set before the first row runs, so that a batch failing part way can be rolled back. Under
  // auto-commit the rows before the failure are already committed.
  _pending = true;
  std::vector<SQLLEN> lens;
  for (const DBRow& params : rows) {
    // Drops the bindings to the previous row before this one is bound.
    SQLFreeStmt(st.h, SQL_RESET_PARAMS);
    if (!bind(st.h, params, lens)) return fail(SQL_HANDLE_STMT, st.h);
    SQLRETURN rc = SQLExecute(st.h);
    // SQL_NO_DATA is the answer of an update or delete that matched no row, and counts as success.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, st.h);
    SQLFreeStmt(st.h, SQL_CLOSE);
  }
  return 0;
}

int TxObject::execute(const std::string& sql, const DBRow& params, long* changed) {
  if (!_connection) {
    if (_error.empty()) _error = "no connection";
    return -1;
  }
  dbtrace("TxObject: %s", head(sql).c_str());
  Statement st;
  auto fail = [&](SQLSMALLINT type, SQLHANDLE h) { return failed(_connection, _error, sql, type, h); };
  if (prepare(_connection, _error, sql, st) != 0) return -1;
  std::vector<SQLLEN> lens;
  if (!bind(st.h, params, lens)) return fail(SQL_HANDLE_STMT, st.h);
  _pending = true;
  SQLRETURN rc = SQLExecute(st.h);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, st.h);
  // Written only when the statement ran; a row count that cannot be read gives 0.
  if (changed) {
    SQLLEN n = 0;
    *changed = SQL_SUCCEEDED(SQLRowCount(st.h, &n)) ? static_cast<long>(n) : 0;
  }
  return 0;
}

int TxObject::query(const std::string& sql, const DBRow& params,
                    const std::vector<DBValue::Kind>& kinds, std::vector<DBRow>& rows,
                    size_t max_rows) {
  rows.clear();
  if (!_connection) {
    if (_error.empty()) _error = "no connection";
    return -1;
  }
  dbtrace("TxObject: %s", head(sql).c_str());
  Statement st;
  auto fail = [&](SQLSMALLINT type, SQLHANDLE h) {
    rows.clear();
    return failed(_connection, _error, sql, type, h);
  };
  if (prepare(_connection, _error, sql, st) != 0) return -1;
  std::vector<SQLLEN> lens;
  if (!bind(st.h, params, lens)) return fail(SQL_HANDLE_STMT, st.h);
  _pending = true;
  SQLRETURN rc = SQLExecute(st.h);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail(SQL_HANDLE_STMT, st.h);
  SQLSMALLINT ncols = 0;
  // Extra columns are allowed and ignored; with fewer than kinds, SQLGetData below would ask for a
  // column that does not exist.
  if (!SQL_SUCCEEDED(SQLNumResultCols(st.h, &ncols)) || ncols < static_cast<SQLSMALLINT>(kinds.size())) {
    _error = head(sql) + ": the query gives " + std::to_string(ncols) + " columns, " +
             std::to_string(kinds.size()) + " expected";
    rows.clear();
    return -1;
  }
  for (;;) {
    rc = SQLFetch(st.h);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st.h);
    // Tested before the row is stored: with max_rows 2, two rows pass and a third fails the whole
    // query.
    if (rows.size() >= max_rows) {
      _error = head(sql) + ": more than " + std::to_string(max_rows) + " rows";
      rows.clear();
      return -1;
    }
    DBRow row(kinds.size());
    for (size_t c = 0; c < kinds.size(); ++c) {
      SQLUSMALLINT col = static_cast<SQLUSMALLINT>(c + 1);
      SQLLEN ind = 0;
      if (kinds[c] == DBValue::NUMBER) {
        int64_t n = 0;
        rc = SQLGetData(st.h, col, SQL_C_SBIGINT, &n, sizeof n, &ind);
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st.h);
        row[c] = DBValue(ind == SQL_NULL_DATA ? int64_t(0) : n);
        continue;
      }
      std::string text;
      char buf[4096];
      // A long text comes in pieces. For 5000 bytes the first call reports 5000 and fills 4095
      // plus the terminator; the second reports 905 and returns SQL_SUCCESS, which ends the loop.
      for (;;) {
        rc = SQLGetData(st.h, col, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st.h);
        if (ind == SQL_NULL_DATA) break;
        // Truncated: the buffer less its terminator; otherwise what the driver says is left.
        size_t got = (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)))
                         ? sizeof buf - 1
                         : static_cast<size_t>(ind);
        text.append(buf, strnlen(buf, got));
        // Tested after each piece, so a huge value is given up early; exactly MAX_VALUE bytes
        // still pass.
        if (text.size() > MAX_VALUE) {
          _error = head(sql) + ": a value is longer than " + std::to_string(MAX_VALUE) + " bytes";
          rows.clear();
          return -1;
        }
        if (rc == SQL_SUCCESS) break;
      }
      row[c] = DBValue(text);
    }
    rows.push_back(std::move(row));
  }
  // 1 means that the query ran and found no row, 0 that rows holds at least one.
  return rows.empty() ? 1 : 0;
}

int TxObject::query(DBObj& obj, const std::string& where, bool first_column, const DBRow& params) {
  std::string sql = obj.getSelectStatement(first_column);
  if (sql.empty()) {
    _error = "the row object has no select statement";
    return -1;
  }
  // where is added as text, with a ? for each value in params: "source = ?" on TVT_Cluster's first
  // column gives SELECT cluster_name FROM vt_cluster WHERE source = ?.
  if (!where.empty()) sql += " WHERE " + where;
  std::vector<DBValue::Kind> kinds = obj.columns();
  // Cut to match the one selected column; three kinds against one column would fail the column
  // check.
  if (first_column && !kinds.empty()) kinds.resize(1);
  return query(sql, params, kinds, obj.rows);
}
