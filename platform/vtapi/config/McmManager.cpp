/*
 * Keeps an owned list of MCMs, answers look-ups by walking it, and carries it over a VtStream,
 * where encode writes what decode reads back.
 */
#include "config/McmManager.h"

#include <memory>

#include "core/VtStream.h"
#include "log/Printer.h"

McmManager* (*McmManager::_allocFcn)() = nullptr;

McmManager::~McmManager() {
  for (int i = 0; i < _mcms.size(); ++i) delete _mcms[i];
}

VtMcm* McmManager::getMCM(int32_t id) const {
  for (int i = 0; i < _mcms.size(); ++i)
    if (_mcms[i]->mcmId() == id) return _mcms[i];
  return nullptr;
}

// Ids are added to what the caller's vector already holds; it is not cleared here.
void McmManager::getMcmIds(const BitArray& cpus, SimpleVector<int32_t>& ids) const {
  for (int i = 0; i < _mcms.size(); ++i)
    if (_mcms[i]->cpus().intersects(cpus)) ids.insert(_mcms[i]->mcmId());
}

int McmManager::encode(VtStream& s) {
  int id = VT_MCM_MANAGER_MCMS, n = _mcms.size();
  if (!s.route(id) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!_mcms[i]->route(s)) return 0;
  return 1;
}

int McmManager::decode(VT_Specification id, VtStream& s) {
  if (id != VT_MCM_MANAGER_MCMS) {
    dprintfx(D_ALWAYS, "%s: field %d of %s not recognized.\n", dprintf_command(), id, type_name());
    return 0;
  }
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > MAX_MCMS) {
    dprintfx(D_ALWAYS, "%s: %s with %d members refused (at most %d).\n", dprintf_command(),
             type_name(), n, MAX_MCMS);
    return 0;
  }
  // The old members go only once the count has been accepted, so a refused count leaves the list
  // as it was; a member that fails later ends the read with the new ones before it in place.
  for (int i = 0; i < _mcms.size(); ++i) delete _mcms[i];
  _mcms.clear();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<VtMcm> e(VtMcm::allocate());
    if (!e->route(s)) return 0;
    addMcm(e.release());
  }
  return 1;
}
