/*
 * Holds a CPU usage reference from construction to destruction, so usage must not be null.
 */
#include "model/RSetUsage.h"

RSetUsage::RSetUsage(CpuUsage* usage) : _usage(usage) { _usage->get_ref("RSetUsage"); }

RSetUsage::~RSetUsage() { _usage->rel_ref("RSetUsage"); }

void deleteRSetUsages(SimpleVector<RSetUsage*>& usages) {
  for (int i = 0; i < usages.size(); ++i) delete usages[i];
  usages.clear();
}
