// The Ketra query's answer made from a machine record: its BPs (all, or those named),
// switches, wires and partitions as the plain values of KtStatusMachine, codes as texts.
// The caller holds the machine's lock.
#pragma once

#include <string>
#include <vector>

#include "model/KtStatus.h"

class KtMachine;

// bpNames null: every BP; else only the BPs whose id is one of them.
void kt_describe_machine(const KtMachine& m, const std::vector<std::string>* bpNames, KtStatusMachine& out);

// The texts the answer carries for a partition type and a quarter.
const char* kt_partition_type_string(int32_t type);
const char* kt_quarter_string(int32_t quarter);
