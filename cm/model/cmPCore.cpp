/*
 * Creates cores behind their base type and renders one as text: its task count when scheduling by
 * consumable CPUs, otherwise its used CPUs.
 */
#include "cm/model/cmPCore.h"

#include "cm/model/cmMachineAffinity.h"
#include "cm/model/cmMcm.h"

cmPCore::~cmPCore() = default;

VtPCore* cmPCore::allocPCore() { return new cmPCore(); }

cmPCore::operator string() const {
  if (scheduleByConsumableCpus()) {
    string s("Tasks Running = ");
    s += _tasks.getReal();
    return s;
  }
  string s;
  if (_affinity && _affinity->cpuMgr()) {
    BitArray used = _affinity->cpuMgr()->usedCpus().real() & _cpus;
    used.to_string(s);
  }
  return s;
}
