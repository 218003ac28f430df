// vtq's user-selected field listings (-f: columns under a heading, -r: raw fields separated
// by "!") and its preemption listing (-p), all over the records of an answer.
#pragma once

#include <string>

#include "commands/Vtq_cmd_records.h"

// Call codes of the listing routines.
constexpr int VTQ_LIST_HEADING = 1;
constexpr int VTQ_LIST_UNDERLINE = 2;
constexpr int VTQ_LIST_ROW = 4;
constexpr int VTQ_LIST_MEASURE = 8;

// The value of one category (its bit) of step: the -f form (raw 0: dates without the year,
// numbers clipped, host names without their domain) or the -r form (raw 1). Empty for a bit
// of no category and for what the step lacks. Control characters come escaped.
std::string GetFieldValue(const VTQ_STEP* step, int bit, int raw);

// -f: the heading (code 1) or the underline (2) of the categories in the order given, a
// step's row (4), or with -W the widening of the columns to a step's values alone (8). The
// columns are those of dispRecs, so a widening holds for the rest of the query cycle.
void Display_F_Format(int code, const VTQ_STEP* step, const int* bits, int count);

// -r: one line of the step's values separated by "!"; nothing for a null step.
void Display_R_Format(const VTQ_STEP* step, const int* bits, int count);

// -p: the heading (phase 1) or the underline (2) of the preemption columns, or the rows of
// a step's preemption history (4), one per nonempty line of five '#'-separated fields,
// then an empty line. With mode 0x80 only a Ketra step's rows are shown; a step without a
// job record shows nothing.
void DisplayStepPmpt(int phase, const VTQ_STEP* step, int mode);
