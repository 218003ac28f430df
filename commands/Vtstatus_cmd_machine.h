// vtstatus's texts of one machine that several views share: the InfiniBand switch adapter
// test, the consumable resource line and the MCM text.
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"

class VtMachine;

// 1 when some adapter of the machine is an InfiniBand switch adapter (the type test's
// kinds 144 and 145), else 0. The machine must not be null.
int isMachineHasIBswitchAdapters(VtMachine* machine);

// The machine's consumable resources as one line (the entries joined by one blank, at most
// bound characters, 0 unbounded): ConsumableCpus with the CpuManager text for rset support
// types 0 and 1, RDMA skipped on a machine with InfiniBand switch adapters, else
// VtResource::display against sbr; a repeated entry dropped. Raises
// schedule_by_resources_flag1, resources_from_startd, resource_generated from the display
// bits. A malloc'd text (caller frees); null when the machine has no resource.
char* MachineConsumableResources(VtMachine* machine, SimpleVector<string>* sbr, int bound);

// The MCM text (every MCM's VtMcm::to_string, the string margin of margin blanks, stripped
// when strip is set) with the default printer detached meanwhile; null unless the rset
// support type is 0. malloc'd.
char* MachineMcmText(VtMachine* machine, int margin, int strip);
