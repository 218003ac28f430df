#include "config/VtMcm.h"

VtMcm* (*VtMcm::_allocFcn)() = nullptr;

VtMcm::operator string() const {
  string s("MCM");
  s += static_cast<int>(_mcm_id);
  s += ": ";
  string cpus;
  s += _cpus.to_string(cpus);
  return s;
}
