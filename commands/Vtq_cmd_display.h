// vtq's job display: the records of one answer counted, listed in the chosen format and
// summed up; and the standard listing (the standard, -x and -b forms).
#pragma once

#include <cstdint>
#include <vector>

#include "commands/Vtq_cmd_options.h"   // VTQ_FORMAT_*, VTQ_MODE_*
#include "commands/Vtq_cmd_records.h"
#include "commands/Vtq_cmd_summary.h"

class Job;

// Call codes of the listing routines.
enum { VTQ_CALL_HEADING = 1, VTQ_CALL_UNDERLINE = 2, VTQ_CALL_ROW = 4, VTQ_CALL_MEASURE = 8 };

// The status lines of the current query cycle (the standard and -b rows), sorted and
// printed at the end of each answer; the query cycle releases them at its end
// (free_query_status_lines).
extern std::vector<VTQ_STATUS_LINE*> query_status_lines;
void free_query_status_lines();
// Set at the start of each query cycle: the first answer prints the headings.
extern int first_trip;
// 1 with -D: a step whose state no listing knows is named as it is dropped.
extern int Cmd_Debug;
// The steps of every answer of the process counted by state (the -x cycle's summary).
extern VtqStepCounts vtq_step_totals;

// One answer's jobs, in order: their records made, the steps counted by state (a state
// above the last dropped), shown in format with mode (standard 2 with mode 1, -x mode 2,
// -b mode 0x80, -p mode 0x100; -l 1, -f 4 and -r 8 over the category bits, -d 0x40 the job
// command files), the standard rows printed sorted, the records released, and (not for -x
// or -r) the summary line, "in query" when query_all_jobs is 0.
void DisplayJobInfo(const std::vector<Job*>& jobs, int format, int mode, int query_all_jobs,
                    const std::vector<int>& categories = {});

// -x -d: the job command file a schedd's answer carried with the job under its banner, or
// that there is no job status to report.
void DisplayUsersJCF(Job* job);

// One call of the standard listing: heading (1), underline (2), a row (4) or the widths of
// a row (8, with -W); mode 2 the -x form (rows printed at once, with the job's CPU time),
// 0x80 the -b form (Ketra steps only), any other the standard form. The standard and -b
// rows go to query_status_lines.
void DisplayStepStandard(int call, VTQ_STEP* step, int mode);

// The field list of the query whose answer the standard listing shows (mode as for
// DisplayStepStandard): the codes of what DisplayStepStandard, the summary and the records
// they read take from the answer. The job's owner and queue date; the step's number, state,
// job type, flag word (favoured, checkpointing), system priority (the order of the rows)
// and kind of hold, its machines, and of its step variables the class, the user priority and
// the cluster option; with -x also its rusage, with -p its preemption history. The ids
// travel whatever a list names.
std::vector<int32_t> vtq_standard_fields(int mode = VTQ_MODE_DEFAULT);

// The CPU seconds of a step as the -x listing shows them: "[d+]hh:mm:ss".
std::string format_cpu_time(double seconds);
