// The value elements: int, 64-bit int, float and string.
#pragma once

#include <cstdint>

#include "core/Element.h"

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
