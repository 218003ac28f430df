// The value elements: int, 64-bit int, float and string.
#pragma once

#include <cstdint>

#include "core/Element.h"
#include "core/SimpleVector.h"

class ElementInt : public Element {
 public:
  explicit ElementInt(int v = 0) : _value(v) {}
  int type() const override { return VT_TYPE_INT; }
  string& to_string(string& s) const override;
  int to_int(int& v) const override;
  int to_int64(int64_t& v) const override;
  int to_float(double& v) const override;
  int route(VtStream& s) override;
  void clear() override { _value = 0; }
  int value() const { return _value; }
  void set(int v) { _value = v; }

 private:
  int32_t _value;
};

class ElementInt64 : public Element {
 public:
  explicit ElementInt64(int64_t v = 0) : _value(v) {}
  int type() const override { return VT_TYPE_INT64; }
  string& to_string(string& s) const override;
  int to_int(int& v) const override;   // only when the value fits
  int to_int64(int64_t& v) const override;
  int to_float(double& v) const override;
  int route(VtStream& s) override;
  void clear() override { _value = 0; }
  int64_t value() const { return _value; }
  void set(int64_t v) { _value = v; }

 private:
  int64_t _value;
};

class ElementFloat : public Element {
 public:
  explicit ElementFloat(double v = 0) : _value(v) {}
  int type() const override { return VT_TYPE_FLOAT; }
  string& to_string(string& s) const override;
  int to_int(int& v) const override;   // truncated, only when in range
  int to_float(double& v) const override;
  int route(VtStream& s) override;
  void clear() override { _value = 0; }
  double value() const { return _value; }
  void set(double v) { _value = v; }

 private:
  double _value;
};

class ElementString : public Element {
 public:
  ElementString() = default;
  explicit ElementString(const string& v) : _value(v) {}
  int type() const override { return VT_TYPE_STRING; }
  string& to_string(string& s) const override;
  int route(VtStream& s) override;
  void clear() override { _value.clear(); }
  const string& value() const { return _value; }
  void set(const string& v) { _value = v; }

 private:
  string _value;
};

// The end marker of a sequence of elements (a transfer of jobs ends with it): its type
// code alone.
class ElementEnd : public Element {
 public:
  int type() const override { return VT_TYPE_END; }
  int route(VtStream& s) override;
  void clear() override {}
};

// An array of values of one element type: strings (VT_TYPE_STRING), ints (VT_TYPE_INT) or
// 64-bit ints (VT_TYPE_INT64). Form: element type (XDR int), count (XDR int, 0 to
// GenericVector::max_routed_count), then each value in its plain form.
class ElementArray : public Element {
 public:
  explicit ElementArray(int element_type = VT_TYPE_STRING) : _element_type(element_type) {}
  explicit ElementArray(const SimpleVector<string>& values)
      : _element_type(VT_TYPE_STRING), _strings(values) {}
  explicit ElementArray(const SimpleVector<int>& values)
      : _element_type(VT_TYPE_INT), _ints(values) {}
  explicit ElementArray(const SimpleVector<int64_t>& values)
      : _element_type(VT_TYPE_INT64), _int64s(values) {}
  int type() const override { return VT_TYPE_ARRAY; }
  string& to_string(string& s) const override;   // the values, blank separated
  int route(VtStream& s) override;
  void clear() override {
    _strings.clear();
    _ints.clear();
    _int64s.clear();
  }
  int element_type() const { return _element_type; }
  int count() const;
  const SimpleVector<string>& strings() const { return _strings; }
  SimpleVector<string>& strings() { return _strings; }
  const SimpleVector<int>& ints() const { return _ints; }
  SimpleVector<int>& ints() { return _ints; }
  const SimpleVector<int64_t>& int64s() const { return _int64s; }
  SimpleVector<int64_t>& int64s() { return _int64s; }

 private:
  int32_t _element_type;
  SimpleVector<string> _strings{0, 5};
  SimpleVector<int> _ints{0, 5};
  SimpleVector<int64_t> _int64s{0, 5};
};
