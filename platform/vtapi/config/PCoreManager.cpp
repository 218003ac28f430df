/*
 * Owns a list of cores and moves it through a VtStream; encode and decode have to agree on the
 * sequence of field code, count and cores.
 */
#include "config/PCoreManager.h"

#include <memory>

#include "core/VtStream.h"
#include "log/Printer.h"

PCoreManager* (*PCoreManager::_allocFcn)() = nullptr;

PCoreManager::~PCoreManager() {
  for (int i = 0; i < _cores.size(); ++i) delete _cores[i];
}

int PCoreManager::encode(VtStream& s) {
  int id = VT_PCORE_MANAGER_CORES, n = _cores.size();
  if (!s.route(id) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!_cores[i]->route(s)) return 0;
  return 1;
}

int PCoreManager::decode(VT_Specification id, VtStream& s) {
  if (id != VT_PCORE_MANAGER_CORES) {
    dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
    return 0;
  }
  int n = 0;
  // The field code arrives as id, so the first value read here is the count: 0 and 65536 pass,
  // 65537 is refused.
  if (!s.route(n)) return 0;
  if (n < 0 || n > MAX_CORES) {
    dprintfx(D_ALWAYS, "%s: %s with %d members refused (at most %d).\n", dprintf_command(),
             type_name(), n, MAX_CORES);
    return 0;
  }
  for (int i = 0; i < _cores.size(); ++i) delete _cores[i];
  _cores.clear();
  for (int i = 0; i < n; ++i) {
    // The unique_ptr frees a core whose route fails; the list takes it over only once it is
    // completely read.
    std::unique_ptr<VtPCore> e(VtPCore::allocate());
    if (!e->route(s)) return 0;
    addCore(e.release());
  }
  return 1;
}
