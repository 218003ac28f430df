// The bridge's records: one generic record of a kind (the thousands of its field codes) holding
// ints, bytes, texts, sizes, nested records, texts lists and port connections by field code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ktbridge.h"

namespace ketra {

enum class Kind {
  Machine = 1,
  BP,
  NodeCardList,
  NodeCard,
  IONode,
  Switch,
  Wire,
  Port,
  PartitionList,
  Partition,
  JobList,
  Job
};

enum class FieldType {
  None,
  Int,
  Byte,
  Text,
  Size,
  ListFirst,
  ListNext,
  Record,
  TextFirst,
  TextNext,
  ConnFirst,
  ConnNext
};

// The type of a field code; None for a code the bridge does not know.
FieldType fieldType(int code);

struct KtConnectionValue {
  int p1 = 0, p2 = 0;
  std::string part_id;
  int part_state = 0;
};

}   // namespace ketra

struct rm_record {
  ketra::Kind kind;
  std::map<int, int> ints;
  std::map<int, std::string> texts;
  std::map<int, rm_size3D_t> sizes;
  std::map<int, std::vector<std::unique_ptr<rm_record>>> lists;   // by the list's first code
  std::map<int, size_t> cursors;
  std::vector<std::string> users;
  size_t user_cursor = 1;
  std::vector<ketra::KtConnectionValue> connections;
  size_t connection_cursor = 1;

  explicit rm_record(ketra::Kind k) : kind(k) {}
  std::unique_ptr<rm_record> clone() const;
  rm_record* add(int first_code, ketra::Kind k);
  int num(int code) const {
    auto it = ints.find(code);
    return it == ints.end() ? 0 : it->second;
  }
  std::string text(int code) const {
    auto it = texts.find(code);
    return it == texts.end() ? std::string() : it->second;
  }
  const std::vector<std::unique_ptr<rm_record>>& list(int first_code) const;
};
