/*
 * Routes the CPU set as one field, its id followed by the bits, and reads the same field back; an
 * unknown id is logged and gives 0, which fails the read.
 */
#include "config/CpuManager.h"

#include "core/VtStream.h"
#include "log/Printer.h"

CpuManager* (*CpuManager::_allocFcn)() = nullptr;

string& CpuManager::to_string(string& out) const {
  string cpus;
  _avail_cpus.to_string(cpus);
  out = "<";
  out += cpus;
  out += ">";
  return out;
}

int CpuManager::encode(VtStream& s) {
  int id = VT_CPU_MANAGER_AVAIL_CPUS;
  return s.route(id) && _avail_cpus.route(s);
}

int CpuManager::decode(VT_Specification id, VtStream& s) {
  if (id == VT_CPU_MANAGER_AVAIL_CPUS) return _avail_cpus.route(s);
  dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
  return 0;
}
