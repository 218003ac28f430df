/*
 * Holds the default columns of vtq's listings and the look-up of category names. The defaults go
 * from one constant table into the shared dispRecs, which listings then widen in place, so they
 * must be written again before a listing that is to start from them. A name is turned into one bit
 * and the bit's position into a record index, so the category bits and the records from 28 up have
 * to stay in step.
 */
#include "commands/Vtq_cmd_columns.h"

#include <string.h>

DISPLAY_RECORD dispRecs[VTQ_DISP_RECS];

namespace {

struct Column {
  int record;
  const char* header;
  int id;
  // A positive width cuts longer text, a negative one is only a minimum: with -11, 16 characters
  // print whole and 2 are padded to 11.
  int width;
};

// Headings of catalog set 14.
const Column kColumns[] = {
    // standard listing
    {0, "Id", 757, 24}, {1, "Owner", 758, 10}, {2, "Submitted", 759, 11}, {3, "ST", 760, 2},
    {4, "PRI", 761, 3}, {5, "Class", 762, 12}, {6, "Running On", 763, -11},
    // preemption listing
    {7, "Event", 827, 5}, {8, "Time", 822, 11}, {9, "Preemptor", 823, 64},
    {10, "Preemptor End", 824, 14}, {11, "ST", 825, 2},
    // standard listing with the job CPU column
    {12, "Id", 757, 17}, {13, "Owner", 758, 9}, {14, "Submitted", 759, 11}, {15, "ST", 760, 2},
    {16, "PRI", 761, 3}, {17, "Class", 762, 8}, {18, "Running On", 763, 10},
    {19, "Job CPU", 764, 13},
    // -b listing
    {20, "Id", 757, 24}, {21, "Owner", 758, 10}, {22, "Submitted", 759, 11}, {23, "VT", 765, 2},
    {24, "KT", 766, 2}, {25, "PT", 767, 2}, {26, "Partition", 768, -16}, {27, "Size", 769, -6},
    // -f and -r categories, in the order of their bits (35: bit 0x80, no category)
    {28, "Job Name", 147, 20}, {29, "Step Name", 148, 20}, {30, "Step Id", 149, 24},
    {31, "Owner", 150, 11}, {32, "ST", 151, 2}, {33, "Queue Date", 152, 11},
    {34, "Disp. Date", 153, 11}, {36, "Comp. Date", 154, 11}, {37, "Hold Until", 155, 11},
    {38, "CC", 156, 3}, {39, "PRI", 157, 3}, {40, "Im.Size", 158, 11}, {41, "Type", 159, 4},
    {42, "NM", 160, 4}, {43, "NW", 161, 4}, {44, "Class", 162, 10}, {45, "VT Group", 163, 10},
    {46, "Unix Group", 164, 10}, {47, "Account", 165, 8}, {48, "Running On", 166, 24},
    {49, "Reservation ID", 622, 24}, {50, "Scheduling Cluster", 657, 18},
    {51, "Submitting Cluster", 658, 18}, {52, "User Requested Cluster", 659, 24},
    {53, "Submitting User", 662, 18}, {54, "Sending Cluster", 681, 18},
    {55, "Favored Job", 770, 11}, {56, "KT", 766, 2}, {57, "PT", 767, 2},
    {58, "Partition", 768, 16}, {59, "Size", 769, -6},
};

struct Category {
  const char* name;
  unsigned bit;
};

// In the order they are looked up.
const Category kCategories[] = {
    {"jn", 0x1},        {"sn", 0x2},        {"id", 0x4},         {"o", 0x8},
    {"st", 0x10},       {"dq", 0x20},       {"dd", 0x40},        {"dc", 0x100},
    {"dh", 0x200},      {"cc", 0x400},      {"p", 0x800},        {"is", 0x1000},
    {"jt", 0x2000},     {"nh", 0x4000},     {"nw", 0x8000},      {"c", 0x10000},
    {"gl", 0x20000},    {"gu", 0x40000},    {"a", 0x80000},      {"h", 0x100000},
    {"R", 0x200000},    {"X", 0x400000},    {"Xs", 0x800000},    {"Xk", 0x1000000},
    {"Xu", 0x2000000},  {"Xf", 0x4000000},  {"fj", 0x8000000},   {"KT", 0x10000000},
    {"PT", 0x20000000}, {"BB", 0x40000000}, {"BS", 0x80000000u},
};

}  // namespace

void init_default_disp_recs() {
  // Each row names its own record, so the gap at 35 stays untouched and the order of the rows does
  // not matter.
  for (const Column& c : kColumns) set_disp_rec(&dispRecs[c.record], c.header, 14, c.id, c.width);
}

int CheckUserFormat(const char* name, const int* taken, int count, int* bit) {
  for (const Category& c : kCategories) {
    // Case counts here, and a null name matches no row and so ends at -1.
    if (!name || strcmp(c.name, name) != 0) continue;
    *bit = static_cast<int>(c.bit);
    // The bit is already stored, so on -2 the caller still learns which category was repeated.
    // With count 0, taken may be null.
    for (int i = 0; i < count; ++i)
      if (taken[i] == *bit) return -2;
    return 0;
  }
  *bit = -1;
  return -1;
}

int CheckUserFormatList(const char* name, const std::vector<int>& taken, int* bit) {
  return CheckUserFormat(name, taken.data(), static_cast<int>(taken.size()), bit);
}

int category_column(int bit) {
  unsigned b = static_cast<unsigned>(bit);
  // Clearing the lowest set bit leaves 0 only for a single bit: 0x3 & 0x2 is 2, so 0x3 is refused.
  // Zero must be caught here too, as __builtin_ctz is undefined for it.
  if (b == 0 || (b & (b - 1)) != 0) return -1;
  // For example 0x100 is bit 8, which gives column 36, "Comp. Date".
  return VTQ_CATEGORY_COLUMNS + __builtin_ctz(b);
}
