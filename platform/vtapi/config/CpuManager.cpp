#include "config/CpuManager.h"

CpuManager* (*CpuManager::_allocFcn)() = nullptr;
