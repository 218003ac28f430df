#include "core/Specification.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Names {
  std::mutex mutex;
  std::map<int32_t, const char*> specs;
  std::map<int32_t, const char*> types;

  Names() {
    specs[VT_SPEC_END_OF_FIELDS] = "VT_SPEC_END_OF_FIELDS";
    specs[VT_CONTEXTLIST_ITEMS] = "VT_CONTEXTLIST_ITEMS";
    specs[VT_CONTEXTLIST_MODE] = "VT_CONTEXTLIST_MODE";
    specs[VT_CONTEXTLIST_OWNS] = "VT_CONTEXTLIST_OWNS";
    specs[VT_CONTEXTLIST_LOCATE] = "VT_CONTEXTLIST_LOCATE";
    types[VT_TYPE_ARRAY] = "Array";
    types[VT_TYPE_CONTEXT] = "Context";
    types[VT_TYPE_NULL] = "NullElement";
    types[VT_TYPE_END] = "EndElement";
    types[VT_TYPE_INT] = "Integer";
    types[VT_TYPE_INT64] = "Integer64";
    types[VT_TYPE_FLOAT] = "Float";
    types[VT_TYPE_LIST] = "List";
    types[VT_TYPE_STRING] = "String";
  }
};

Names& names() {
  static Names* n = new Names();
  return *n;
}

}  // namespace

const char* type_to_string(int type) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  auto it = n.types.find(type);
  return it == n.types.end() ? "UNKNOWN" : it->second;
}

const char* specification_name(VT_Specification id) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  auto it = n.specs.find(id);
  return it == n.specs.end() ? "UNKNOWN" : it->second;
}

VT_Specification specification_code(const char* name) {
  if (!name) return 0;
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  for (auto& e : n.specs)
    if (strcmp(e.second, name) == 0) return e.first;
  return 0;
}

void register_specification_names(const SpecificationName* table, int count) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  for (int i = 0; i < count; ++i) n.specs[table[i].id] = table[i].name;
}

void register_type_name(int type, const char* name) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  n.types[type] = name;
}
