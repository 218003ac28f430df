#include "core/ValueElement.h"

#include <climits>
#include <cstdio>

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
  snprintf(b, sizeof b, "%.15g", _value);
  s = b;
  return s;
}
int ElementFloat::to_int(int& v) const {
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
