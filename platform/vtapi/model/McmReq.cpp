/*
 * Takes the CPU count from the owning request, or 0 while no owner is set.
 */
#include "model/McmReq.h"

#include "model/RSetReq.h"

int32_t McmReq::cpuReq() const { return _owner ? _owner->_cpus_per_task : 0; }
