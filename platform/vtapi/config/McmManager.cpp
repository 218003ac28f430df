#include "config/McmManager.h"

McmManager* (*McmManager::_allocFcn)() = nullptr;

McmManager::~McmManager() {
  for (int i = 0; i < _mcms.size(); ++i) delete _mcms[i];
}

VtMcm* McmManager::getMCM(int32_t id) const {
  for (int i = 0; i < _mcms.size(); ++i)
    if (_mcms[i]->mcmId() == id) return _mcms[i];
  return nullptr;
}

void McmManager::getMcmIds(const BitArray& cpus, SimpleVector<int32_t>& ids) const {
  for (int i = 0; i < _mcms.size(); ++i)
    if (_mcms[i]->cpus().intersects(cpus)) ids.insert(_mcms[i]->mcmId());
}
