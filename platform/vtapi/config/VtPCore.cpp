#include "config/VtPCore.h"

VtPCore* (*VtPCore::_allocFcn)() = nullptr;

VtPCore::operator string() const {
  string s("Core");
  s += static_cast<int>(_core_id);
  s += ": ";
  string cpus;
  s += _cpus.to_string(cpus);
  return s;
}
