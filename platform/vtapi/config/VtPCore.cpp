#include "config/VtPCore.h"

#include "core/VtStream.h"
#include "log/Printer.h"

VtPCore* (*VtPCore::_allocFcn)() = nullptr;

VtPCore::operator string() const {
  string s("Core");
  s += static_cast<int>(_core_id);
  s += ": ";
  string cpus;
  s += _cpus.to_string(cpus);
  return s;
}

int VtPCore::encode(VtStream& s) {
  int id = VT_PCORE_ID, cpus = VT_PCORE_CPUS, v = _core_id;
  return s.route(id) && s.route(v) && s.route(cpus) && _cpus.route(s);
}

int VtPCore::decode(VT_Specification id, VtStream& s) {
  if (id == VT_PCORE_ID) {
    int v = 0;
    if (!s.route(v)) return 0;
    _core_id = v;
    return 1;
  }
  if (id == VT_PCORE_CPUS) return _cpus.route(s);
  dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
  return 0;
}
