// Helpers of the model records' routing by field code.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/Element.h"
#include "core/Specification.h"
#include "core/string.h"
#include "core/VtStream.h"
#include "log/Printer.h"

// Typed reads of a decoded field value: each answers false, leaving the target alone, when
// the element is not of the field's kind.
inline bool field_int(const Element* v, int32_t& out) {
  int x = 0;
  if (!v || v->type() != VT_TYPE_INT || !v->to_int(x)) return false;
  out = x;
  return true;
}

inline bool field_int64(const Element* v, int64_t& out) {
  int64_t x = 0;
  if (!v || (v->type() != VT_TYPE_INT64 && v->type() != VT_TYPE_INT) || !v->to_int64(x))
    return false;
  out = x;
  return true;
}

inline bool field_string(const Element* v, string& out) {
  if (!v || v->type() != VT_TYPE_STRING) return false;
  v->to_string(out);
  return true;
}

// Writes the fields in order (each as its code, then the element fetch gives); the first
// failure ends the writing with 0.
inline int route_fields(Context& c, VtStream& s, const VT_Specification* ids, int n,
                        const char* who) {
  for (int i = 0; i < n; ++i) {
    if (!c.route_variable(s, ids[i])) {
      dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
               specification_name(ids[i]), static_cast<long>(ids[i]), who);
      return 0;
    }
  }
  return 1;
}

// As route_fields, for a record whose fields the stream's selection restricts
// (VtStream::fieldEnabled): a field it refuses is left out, except the record's key field,
// without which the record cannot be read.
inline int route_selected_fields(Context& c, VtStream& s, const VT_Specification* ids, int n,
                                 VT_Specification key, const char* who) {
  if (!s.selection()) return route_fields(c, s, ids, n, who);
  for (int i = 0; i < n; ++i) {
    if (ids[i] != key && !s.fieldEnabled(ids[i])) continue;
    if (!route_fields(c, s, ids + i, 1, who)) return 0;
  }
  return 1;
}

// A field code the record does not know fails the record.
inline int unknown_field(const Context& c, VT_Specification id, const char* who) {
  dprintfx(D_ALWAYS, "%s: %s: field %s (%d) of %s not recognized.\n", dprintf_command(), who,
           specification_name(id), id, c.type_name());
  return 0;
}
