// vtq's output columns (dispRecs) and the categories of -f and -r, each one bit of a
// selection word that selects its column.
#pragma once

#include <vector>

#include "client/DisplayRecord.h"

constexpr int VTQ_DISP_RECS = 60;
// The first column of the -f and -r listings: the column of a category is this plus the
// position of its bit.
constexpr int VTQ_CATEGORY_COLUMNS = 28;

extern DISPLAY_RECORD dispRecs[VTQ_DISP_RECS];

// Every column back to its default heading and width (record 35 belongs to no category and
// stays empty). Called at the start of each query cycle, so -W's widening does not carry.
void init_default_disp_recs();

// The category name (without its "%"): 0 with *bit set for a new one, -2 with *bit set when
// the bit is among the first count entries of taken, -1 with *bit -1 for no category.
int CheckUserFormat(const char* name, const int* taken, int count, int* bit);
// The same as the look-up GetUserFormatList takes.
int CheckUserFormatList(const char* name, const std::vector<int>& taken, int* bit);

// The column of a category bit (-1 for a word that is not one bit).
int category_column(int bit);
