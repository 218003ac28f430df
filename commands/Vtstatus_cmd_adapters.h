// vtstatus -a: the adapters of every machine, and the adapter texts the long listing shares
// (the aggregate adapter test, the fabric connectivity list).
#pragma once

#include <cstdint>

#include "core/SimpleVector.h"
#include "core/string.h"

class VtMachine;

// One machine for -a: its name and its adapter entries run together (malloc'd texts). A
// single zeroed record serves every machine; each text is freed before it is replaced.
struct ADAPTER_STATUS_LONG {
  char* name;
  char* adapter;
};

// One network of a machine for the connectivity text.
struct VTSTATUS_MACH_CONN {
  uint64_t network_id;
  int connected;   // 0 or 1
};

void CreateAdapterStatusLong(VtMachine* machine, ADAPTER_STATUS_LONG* record);
// Prints the record; null prints the separator line.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record);
// Frees the record's texts and zeroes it.
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* record);

// 1 when some adapter of the machine is an aggregate adapter (an adapter manager), else 0
// (also for a null machine).
int MachineHasAggregateAdapter(VtMachine* machine);

// Replaces text with the machine's networks, "id:connected" each, joined by ","; networks
// of the switch adapters (the aggregates' members when the machine has an aggregate), one
// entry per network, connected when any of its adapters is. A null machine leaves text
// unchanged.
void MachineConnectivityInfo(VtMachine* machine, string& text);

// The entries joined into a malloc'd text of at most 8190 characters: each after the first
// behind a newline and 22 blanks when newlines is not 0, else behind nothing; an entry that
// would pass the limit is left out with all after it (with -D a warning says so). Null for
// a null list.
char* VectorStringToChar3(const SimpleVector<string>* list, int newlines);
