/*
 * Turns typed values into text, into numbers and into their stream form. Conversions to numbers
 * return 1, or 0 with the caller's variable untouched when the value does not fit. Each route
 * method handles the type code first and goes on to the value only if that worked, and the same
 * code serves writing and reading. An array adds its element type and a count, then hands the list
 * for that type to route_values.
 */
#include "core/ValueElement.h"

#include <climits>
#include <cstdio>

#include "log/Printer.h"
#include "core/VtStream.h"

string& ElementInt::to_string(string& s) const {
  s = string(static_cast<int>(_value));
  return s;
}
int ElementInt::to_int(int& v) const {
  v = _value;
  return 1;
}
int ElementInt::to_int64(int64_t& v) const {
  v = _value;
  return 1;
}
int ElementInt::to_float(double& v) const {
  v = _value;
  return 1;
}
int ElementInt::route(VtStream& s) { return route_type_code(s) && s.route(_value); }

string& ElementInt64::to_string(string& s) const {
  s = string(_value);
  return s;
}
int ElementInt64::to_int(int& v) const {
  if (_value < INT_MIN || _value > INT_MAX) return 0;
  v = static_cast<int>(_value);
  return 1;
}
int ElementInt64::to_int64(int64_t& v) const {
  v = _value;
  return 1;
}
int ElementInt64::to_float(double& v) const {
  v = static_cast<double>(_value);
  return 1;
}
int ElementInt64::route(VtStream& s) { return route_type_code(s) && s.route(_value); }

string& ElementFloat::to_string(string& s) const {
  char b[40];
  // Fifteen significant digits show 0.1 as "0.1", where seventeen would give 0.10000000000000001.
  snprintf(b, sizeof b, "%.15g", _value);
  s = b;
  return s;
}
int ElementFloat::to_int(int& v) const {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too; the cast below is undefined for such values. 2.9 gives 2 and -2.9 gives -2.
  if (!(_value >= INT_MIN && _value <= INT_MAX)) return 0;
  v = static_cast<int>(_value);
  return 1;
}
int ElementFloat::to_float(double& v) const {
  v = _value;
  return 1;
}
int ElementFloat::route(VtStream& s) { return route_type_code(s) && s.route(_value); }

string& ElementString::to_string(string& s) const {
  s = _value;
  return s;
}
int ElementString::route(VtStream& s) { return route_type_code(s) && s.route(_value); }

int ElementEnd::route(VtStream& s) { return route_type_code(s); }

int ElementArray::count() const {
  switch (_element_type) {
    case VT_TYPE_INT: return _ints.size();
    case VT_TYPE_INT64: return _int64s.size();
    default: return _strings.size();
  }
}

string& ElementArray::to_string(string& s) const {
  s.clear();
  for (int i = 0; i < count(); ++i) {
    if (i > 0) s += " ";
    char b[32];
    switch (_element_type) {
      case VT_TYPE_INT:
        snprintf(b, sizeof b, "%d", _ints[i]);
        s += b;
        break;
      case VT_TYPE_INT64:
        snprintf(b, sizeof b, "%lld", static_cast<long long>(_int64s[i]));
        s += b;
        break;
      default: s += _strings[i];
    }
  }
  return s;
}

namespace {

// The values of one kind, the count bounded before anything is allocated; a read replaces
// the values only once all of them are read.
template <class T>
int route_values(VtStream& s, SimpleVector<T>& values) {
  // Writing sends this count; reading overwrites it with the sender's.
  int32_t n = values.size();
  if (!xdr_int(s.xdr(), &n)) return 0;
  if (s.decoding()) {
    if (n < 0 || n > GenericVector::max_routed_count) {
      dprintfx(D_ALWAYS, "%s: an array of %d values refused.\n", dprintf_command(), n);
      return 0;
    }
    SimpleVector<T> read(0, 5);
    for (int32_t i = 0; i < n; ++i) {
      T v{};
      if (!s.route(v)) return 0;
      read.insert(v);
    }
    values = read;
    return 1;
  }
  for (int32_t i = 0; i < n; ++i)
    if (!s.route(values[i])) return 0;
  return 1;
}

}  // namespace

int ElementArray::route(VtStream& s) {
  if (!route_type_code(s)) return 0;
  // Routed through a local copy, so a refused type leaves the element as it was.
  int32_t type = _element_type;
  if (!xdr_int(s.xdr(), &type)) return 0;
  if (type != VT_TYPE_STRING && type != VT_TYPE_INT && type != VT_TYPE_INT64) {
    dprintfx(D_ALWAYS, "%s: an array of element type %d is not supported.\n", dprintf_command(),
             type);
    return 0;
  }
  if (s.decoding()) {
    // Drops the lists of the old type. With an unchanged type the old values stay until
    // route_values has read the whole new list.
    if (type != _element_type) clear();
    _element_type = type;
  }
  switch (_element_type) {
    case VT_TYPE_INT: return route_values(s, _ints);
    case VT_TYPE_INT64: return route_values(s, _int64s);
    default: return route_values(s, _strings);
  }
}
