#include "config/PCoreManager.h"

PCoreManager* (*PCoreManager::_allocFcn)() = nullptr;

PCoreManager::~PCoreManager() {
  for (int i = 0; i < _cores.size(); ++i) delete _cores[i];
}
