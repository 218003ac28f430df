#include "config/VtMcm.h"

#include "core/VtStream.h"
#include "log/Printer.h"

VtMcm* (*VtMcm::_allocFcn)() = nullptr;

VtMcm::operator string() const {
  string s("MCM");
  s += static_cast<int>(_mcm_id);
  s += ": ";
  string cpus;
  s += _cpus.to_string(cpus);
  return s;
}

string& VtMcm::to_string(string& out, int indent) const {
  for (int i = 0; i < indent; ++i) out += ' ';
  out += static_cast<string>(*this);
  out += '\n';
  return out;
}

int VtMcm::encode(VtStream& s) {
  int id = VT_MCM_ID, cpus = VT_MCM_CPUS, v = _mcm_id;
  return s.route(id) && s.route(v) && s.route(cpus) && _cpus.route(s);
}

int VtMcm::decode(VT_Specification id, VtStream& s) {
  if (id == VT_MCM_ID) {
    int v = 0;
    if (!s.route(v)) return 0;
    _mcm_id = v;
    return 1;
  }
  if (id == VT_MCM_CPUS) return _cpus.route(s);
  dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
  return 0;
}
