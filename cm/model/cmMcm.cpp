/*
 * Gives an MCM its text: the count of running task sets or its used CPUs, depending on the
 * cluster's scheduling resources.
 */
#include "cm/model/cmMcm.h"

#include "config/VtCluster.h"
#include "cm/model/cmMachineAffinity.h"

cmMcm::~cmMcm() = default;

VtMcm* cmMcm::allocMcm() { return new cmMcm(); }

bool scheduleByConsumableCpus() {
  VtCluster* c = VtConfig::this_cluster;
  if (!c) return false;
  for (const std::string& r : c->get_list("SCHEDULE_BY_RESOURCES"))
    if (r == "ConsumableCpus") return true;
  return false;
}

cmMcm::operator string() const {
  if (scheduleByConsumableCpus()) {
    string s("Tasks Running = ");
    s += _tasks.getReal();
    return s;
  }
  string s;
  if (_affinity && _affinity->cpuMgr()) {
    // The machine's used CPUs, cut down to this MCM's own.
    BitArray used = _affinity->cpuMgr()->usedCpus().real() & _cpus;
    used.to_string(s);
  }
  return s;
}
