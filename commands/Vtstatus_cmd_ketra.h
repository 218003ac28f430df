// vtstatus -b, -b -l, -B and -P: the Ketra machine as the central manager's Ketra query
// answers it: the one-line summary, the long report with a map of the base partitions per
// Z plane and the wires (the switches too under the Ketra debug category), and the blocks
// of the base partitions and of the partitions.
#pragma once

#include <string>
#include <vector>

#include "model/KtStatus.h"

class VtQueryKetra;

// Sends the query (flags 1, 0x4000 or 0x8000 with list) and shows its answer; a failure
// sets the exit code.
void ProcessKetraResourceInfo(VtQueryKetra* query, char** list, int queryFlags, int longForm);

void DisplayKetraShortFormat(const KtStatusMachine& m);
void DisplayKetraLongFormat(const KtStatusMachine& m);
void DisplayKetraPartitions(const KtStatusMachine& m);
void DisplayKetraBasePartitions(const KtStatusMachine& m);
// The label, one blank, then the names, wrapped below the first name past 4096 columns.
void FormatKtList(const std::vector<std::string>& names, const std::string& label);
// The wire order of the long report: partition name descending, then wire id ascending.
int wireCompare(const KtStatusWire* a, const KtStatusWire* b);
