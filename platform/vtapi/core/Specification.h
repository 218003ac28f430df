// Type codes of routable elements and field codes of routed records.
#pragma once

#include <atomic>

#include <cstdint>

// Field codes (travel as XDR ints). Modules add their own codes and register their names.
typedef int32_t VT_Specification;

enum : int32_t {
  VT_SPEC_END_OF_FIELDS = -1,          // ends the fields of a routed record
  VT_CONTEXTLIST_ITEMS = 5001,
  VT_CONTEXTLIST_MODE = 5002,
  VT_CONTEXTLIST_OWNS = 5003,
  VT_CONTEXTLIST_LOCATE = 5004,
};

// Element type codes (travel as XDR ints). Record classes use their own codes (> 100 and
// others), registered with the ContextFactory.
typedef int32_t VT_Type;

enum : int32_t {
  VT_TYPE_ARRAY = 14,    // an array of values of one element type
  VT_TYPE_CONTEXT = 17,
  VT_TYPE_NULL = 28,     // no element: a read gives a null pointer
  VT_TYPE_END = 29,
  VT_TYPE_INT = 37,
  VT_TYPE_INT64 = 38,
  VT_TYPE_FLOAT = 39,
  VT_TYPE_LIST = 40,
  VT_TYPE_STRING = 55,
};

// Text name of a type code ("Context", "String", ...); "UNKNOWN" when not known.
const char* type_to_string(int type);
// Text name of a field code; "UNKNOWN" when not known.
const char* specification_name(VT_Specification id);
// Field code of a name, or 0 when not known.
VT_Specification specification_code(const char* name);
// The same answer, kept in memo for the next look-up of the same name until another table
// of names is registered (the holder keeps one memo per name; zero-initialised is empty).
struct SpecificationCodeMemo {
  std::atomic<uint64_t> word{0};   // generation of the names (high half), code (low half)
};
VT_Specification specification_code(const char* name, SpecificationCodeMemo& memo);

// Registration of names by other modules (a static table; the texts are not copied).
struct SpecificationName {
  VT_Specification id;
  const char* name;
};
void register_specification_names(const SpecificationName* table, int count);
void register_type_name(int type, const char* name);
