/*
 * Holds the options, flags and column table that the views share, and rebuilds that table on
 * request. Defaults are copied from a constant table first and the width flags are applied on top,
 * so a flag raised after the call shows no effect until the next one.
 */
#include "commands/Vtstatus_cmd_globals.h"

int W_option = 0;
int Cmd_Debug = 0;
string CentralManager;
char* activeCM = nullptr;
int negotiatorIntervalDisabled = 0;
int cluster_is_remote = 0;
SimpleVector<string>* schedule_by_resources_list = nullptr;
int schedule_by_resources_flag1 = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
int first_trip = 1;
int cur_len = 0;
int max_len = 128;
int ShortFormat_wide = 0;
int F_resource_larger = 0;
int F_FORMAT_load_avg_large = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;

DISPLAY_RECORD dispRecs[VTSTATUS_DISP_RECS];

namespace {

struct Column {
  const char* header;
  int id;
  int width;
};

// Positions must match the COL_ constants, so a row inserted in the middle shifts all later
// columns. Too many rows fail to compile, but a missing one would silently leave a null heading at
// the end.
constexpr Column kColumns[VTSTATUS_DISP_RECS] = {
    {"Name", 213, 25},      {"Schedd", 214, 6},
    {"InQ", 215, 4},        {"Act", 216, 3},
    {"Startd", 217, 6},     {"Run", 218, 3},
    {"LdAvg", 219, 5},      {"Idle", 220, 4},
    {"Arch", 221, 9},       {"OpSys", 222, 9},
    {"Name", 213, 12},      {"Base Partitions", 223, 13},
    {"c-nodes", 224, 10},   {"InQ", 215, 3},
    {"Run", 218, 3},        {"Machine", 225, 30},
    {"Consumable Resource(Available, Total)", 226, -49},
    {"Floating Resource", 228, 30},
    {"Available", 229, 13}, {"Total", 230, 13},
    {"Name", 56, 25},       {"ScA", 57, 4},
    {"StA", 58, 4},         {"Schedd", 59, 8},
    {"Startd", 60, 8},      {"InQ", 61, 7},
    {"Act", 62, 7},         {"Run", 63, 7},
    {"LdAvg", 64, 7},       {"Idle", 65, 5},
    {"OpSys", 66, 8},       {"Arch", 67, 8},
    {"FreeVMemory", 68, 12}, {"Memory", 69, 12},
    {"FreeDisk", 70, 12},   {"MaxT", 71, 5},
    {"Cpus", 72, 5},        {"CustMetric", 73, 12},
    {"ClusterName", 149, 12},
};

}  // namespace

void init_default_disp_recs() {
  for (int i = 0; i < VTSTATUS_DISP_RECS; ++i)
    set_disp_rec(&dispRecs[i], kColumns[i].header, 15, kColumns[i].id, kColumns[i].width);
  // The flags come after the loop, which would otherwise overwrite their widths.
  if (ShortFormat_wide) {
    dispRecs[COL_INQ].width = 6;
    dispRecs[COL_ACT].width = 6;
    dispRecs[COL_RUN].width = 6;
  }
  if (F_resource_larger) {
    dispRecs[COL_F_AVAILABLE].width = 20;
    dispRecs[COL_F_TOTAL].width = 20;
  }
  // Plain positions in kColumns: 28 is the second LdAvg, and 32 to 34 are FreeVMemory, Memory and
  // FreeDisk.
  if (F_FORMAT_load_avg_large) dispRecs[28].width = 11;
  if (F_FORMAT_virt_mem_64) dispRecs[32].width = 20;
  if (F_FORMAT_real_mem_64) dispRecs[33].width = 20;
  if (F_FORMAT_exe_disk_64) dispRecs[34].width = 20;
}
