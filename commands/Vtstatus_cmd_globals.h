// vtstatus's program-wide values: the options every view reads, the central manager in
// force, the SCHEDULE_BY_RESOURCES names, the footnote and width flags (raised by one view
// or pass, never reset during a run), the summary's growth state and the column table
// (dispRecs) all tabular views print through.
#pragma once

#include <cstdint>

#include "client/DisplayRecord.h"
#include "core/SimpleVector.h"
#include "core/string.h"

// Options.
extern int W_option;   // -W: columns grow to the widest cell
extern int Cmd_Debug;  // -D: the command's plain debug texts

// The configured central manager and the one that serves (heap copy; the summary compares
// the two).
extern string CentralManager;
extern char* activeCM;
extern int negotiatorIntervalDisabled;
// A -X cluster list is in effect.
extern int cluster_is_remote;

// The cluster's SCHEDULE_BY_RESOURCES names, which the resource texts consult.
extern SimpleVector<string>* schedule_by_resources_list;

// Footnote flags of the resource views: raised by the marks the resource texts carry ("*"
// not in SCHEDULE_BY_RESOURCES, "+" total from the startd, "<" made automatically), and by
// a machine whose startd is down ("#").
extern int schedule_by_resources_flag1;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;

// The arch/opsys summary's state: a new pass sets first_trip and empties cur_len.
extern int first_trip;
extern int cur_len;
extern int max_len;

// Width flags.
extern int ShortFormat_wide;        // InQ, Act, Run of the standard listing at width 6
extern int F_resource_larger;       // the -F number columns at width 20
extern int F_FORMAT_load_avg_large; // -f LdAvg at width 11
extern int F_FORMAT_virt_mem_64;    // -f FreeVMemory at width 20, "%lld"
extern int F_FORMAT_real_mem_64;    // -f Memory at width 20, "%lld"
extern int F_FORMAT_exe_disk_64;    // -f FreeDisk at width 20, "%lld"

// The column table: 0-9 standard, 10-14 Ketra, 15-16 -R, 17-19 -F, 20-38 -f (the column
// of a -f category).
constexpr int VTSTATUS_DISP_RECS = 39;
enum : int {
  COL_NAME = 0, COL_SCHEDD, COL_INQ, COL_ACT, COL_STARTD, COL_RUN, COL_LDAVG, COL_IDLE, COL_ARCH, COL_OPSYS,
  COL_KETRA_NAME = 10, COL_KETRA_BPS, COL_KETRA_CNODES, COL_KETRA_INQ, COL_KETRA_RUN,
  COL_R_MACHINE = 15, COL_R_RESOURCES,
  COL_F_RESOURCE = 17, COL_F_AVAILABLE, COL_F_TOTAL,
  COL_USER_FIRST = 20, COL_USER_LAST = 38,
};
extern DISPLAY_RECORD dispRecs[VTSTATUS_DISP_RECS];

// Every column to its default heading and width, then the width flags applied. Called
// before each tabular view, so one view's measuring does not carry into the next.
void init_default_disp_recs();
