// vtq -l: the long listing of a job step, one labelled value a line.
#pragma once

#include "commands/Vtq_cmd_records.h"

class Job;

// 1 with -x: the records came from the schedds (priorities without values, the job queue
// key, machine states and user-space windows shown).
extern int schedd_query;
// 1 when vtq runs on the main cluster of a scale-across configuration: a scale-across step
// is then viewed from the main cluster.
extern int query_main;

// Prints the block of one step. phase is not used (callers pass 4); mode is the command's
// mode code (VTQ_MODE_*: exactly VTQ_MODE_SCHEDD shows the environment and, with a usage
// record, the detail lines of -x; the -s analysis passes VTQ_MODE_ANALYSE). job is the
// step's core-library job. Nothing for a null step or one without its job record.
void DisplayStepLong(int phase, VTQ_STEP* step, int mode, Job* job);
