// vtstatus's per-machine record of the short views (standard, -f, -r, -R, -M), made from a
// machine of the machine query's answer, their order, and the standard listing with the
// state abbreviations and clamps it prints through.
#pragma once

#include <cstdint>

#include "core/string.h"

class VtMachine;

// One machine of a short view. Texts are heap copies (strdup) or null; the record is
// malloc'd and zeroed by the caller.
struct MACH_STATUS_SHORT {
  char* name;
  int schedd_avail;     // 0 when the schedd state code is 7 (down)
  int startd_avail;     // 0 when the startd state is "Down"
  char* schedd_state;   // the schedd state code as a word
  int total_jobs;       // steps the machine's schedd queues
  int active_jobs;      // of them pending, remove-pending, starting or running
  char* startd_state;   // the startd's state; "Drain" as "Draining" or "Drained"
  int running_tasks;
  double load_avg;      // never negative
  int keyboard_idle;    // seconds, at most 9999
  char* arch;
  char* opsys;
  int64_t free_swap;    // KiB
  int64_t real_memory;  // MiB
  int64_t free_disk;    // KiB
  int max_tasks;        // -1: the machine has no configuration record
  int cpus;
  int custom_metric;
  char* resources;      // the consumable resources as one line; null: none
  char* cluster_name;   // the cluster shown (empty without multicluster)
  char* mcms;           // the MCM text; null unless the resource-set support type is 0
};

// Fills record from machine (text fields already set are freed first).
void CreateMachStatusShort(VtMachine* machine, MACH_STATUS_SHORT* record, string clusterName);
// Frees the record's texts (not the record).
void FreeMachStatusShort(MACH_STATUS_SHORT* record);
// The maximum tasks of the machine named: its machine stanza's max_starters, or, when that
// is not above 0, cpus (the startd then runs one step per CPU); -1 without a stanza.
int MachineMaxTasks(const char* name, int cpus);

// qsort order of an array of MACH_STATUS_SHORT*: arch, then opsys, then name (a key is
// skipped when either side's text is null).
extern "C" int Name_Comp(const void* a, const void* b);

// Sets ShortFormat_wide when a record has more than 9999 jobs, 999 active jobs or 999
// running tasks.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);

// What DisplayShortFormat and the other short views do with a record.
enum : int { VTSTATUS_HEADER = 1, VTSTATUS_SEPARATOR = 2, VTSTATUS_ROW = 4, VTSTATUS_MEASURE = 8 };
// 1 the header line, 4 the record's line, 8 widens the Name column to the record's name.
void DisplayShortFormat(int type, MACH_STATUS_SHORT* record);
// The standard cell of a startd or schedd state (static text).
const char* ShortenState(const char* state);

// 0 when a is negative, else the lesser of a and b.
int p_imax(int a, int b);
// -1 when a is negative, else the lesser of a and b.
int64_t z_imax64(int64_t a, int64_t b);
// 0 when x is negative, b when x exceeds b, else x.
double p_dmax(double x, double b);
// The format of a load average cell: "%.2f" below 99.99, "%.1f" below 999.9, else "%.0f".
const char* p_ndec(double x);
// The LdAvg cell of the standard listing: never more than five characters.
string LoadAverageCell(double load);

// A column heading of vtstatus's catalog set (15), else the default.
const char* vtstatus_header(int id, const char* text);
// Prints one line of a view (message 15 id 6).
void vtstatus_line(const char* text);
