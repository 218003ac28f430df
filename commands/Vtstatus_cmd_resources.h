// vtstatus -R and -M: each machine's consumable resources (with the footnotes that explain
// their marks) or its MCMs, beside the machine's name cell.
#pragma once

#include <string>

struct MACH_STATUS_SHORT;

// The machine name cell of both views: "#" marks a machine whose startd is down, "-" a name
// cut to fit (at most 30 characters without -W; bound: most characters of the name kept).
std::string MachineNameCell(const MACH_STATUS_SHORT* record, int bound);

// 1 the header, 2 the separator, 8 measures the name cell, 4 (and any other) the row.
void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* record);
// A null record prints the headers; otherwise the name cell and the MCM text.
void DisplayMCMFormat(MACH_STATUS_SHORT* record);

// The whole -R view of the sorted records: message 207 when no machine has a resource
// text; the rows, then the footnotes.
void ShowMachineResources(MACH_STATUS_SHORT** records, int count);
// The whole -M view: message 207 when no machine has an MCM text.
void ShowMachineMcms(MACH_STATUS_SHORT** records, int count);
