// The values and rows of the configuration database library: texts and numbers, nothing of
// what they mean. DBObj is the base of the row classes, which give their table's statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One column value: a text or a 64-bit number (SQL NULL reads as an empty text or 0).
struct DBValue {
  enum Kind { TEXT, NUMBER };
  Kind kind = TEXT;
  std::string text;
  int64_t number = 0;

  DBValue() = default;
  DBValue(const std::string& t) : kind(TEXT), text(t) {}   // NOLINT: a text parameter
  DBValue(const char* t) : kind(TEXT), text(t) {}          // NOLINT
  DBValue(int64_t n) : kind(NUMBER), number(n) {}          // NOLINT: a number parameter
  DBValue(int32_t n) : kind(NUMBER), number(n) {}          // NOLINT
};

using DBRow = std::vector<DBValue>;

// Base of the row objects: a table's statements and the rows a query read. The default
// statement builders give empty texts (no statement); a row class overrides those it has.
class DBObj {
 public:
  virtual ~DBObj() = default;
  // The column kinds of a selected row, in order.
  virtual std::vector<DBValue::Kind> columns() const { return {}; }
  // first_column: select (or act on) the first column alone.
  virtual std::string getSelectStatement(bool first_column) const;
  virtual std::string getDeleteStatement(bool all) const;
  virtual std::string getUpdateStatement(bool all) const;
  virtual std::string getInsertStatement() const;

  // The rows the last query read.
  std::vector<DBRow> rows;
};

// The cluster table: one row per configuration loaded (the local cluster's name, the files
// it came from, when it was loaded).
class TVT_Cluster : public DBObj {
 public:
  std::vector<DBValue::Kind> columns() const override;
  std::string getSelectStatement(bool first_column) const override;
  std::string getDeleteStatement(bool all) const override;
  std::string getInsertStatement() const override;
};
