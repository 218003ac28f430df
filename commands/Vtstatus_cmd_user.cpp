/*
 * Turns a machine record into the columns chosen by category, either as padded table cells or as
 * raw fields joined by "!". CheckUserFormat maps a word to its bit, and the display functions map
 * each bit back through kCategories, whose column number picks the entry of dispRecs that holds
 * heading and width. The table form depends on shared state: Set_F_FORMAT_Flags has to see the
 * records before lines are printed, because f_cell reads the switches it sets. Measuring and the
 * header also work on dispRecs, so they come before the rows that should line up with them. The
 * raw form uses neither the switches nor the columns.
 */
#include "commands/Vtstatus_cmd_user.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "client/DisplayRecord.h"
#include "client/CmFile.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"

namespace {

// Ties a word to its bit and to its index in dispRecs; bit and column are independent numbers, so
// neither can be computed from the other.
struct Category {
  const char* word;
  int bit;
  int column;
};

// Both look-ups scan the whole table, so row order is free, but words and bits must stay unique
// because the first match wins.
constexpr Category kCategories[] = {
    {"n", UF_NAME, 20},          {"sca", UF_SCHEDD_AVAIL, 21}, {"sta", UF_STARTD_AVAIL, 22},
    {"scs", UF_SCHEDD_STATE, 23}, {"sts", UF_STARTD_STATE, 24}, {"inq", UF_INQ, 25},
    {"act", UF_ACT, 26},         {"r", UF_RUN, 27},            {"l", UF_LOAD, 28},
    {"i", UF_IDLE, 29},          {"o", UF_OPSYS, 30},          {"a", UF_ARCH, 31},
    {"v", UF_SWAP, 32},          {"d", UF_DISK, 34},           {"m", UF_MEMORY, 33},
    {"mt", UF_MAX_TASKS, 35},    {"cpu", UF_CPUS, 36},         {"cm", UF_CUSTOM_METRIC, 37},
    {"X", UF_CLUSTER, 38},
};

// Gives nullptr for a bit with no row, such as -1; both display functions turn that into an empty
// field.
const Category* category_of(int bit) {
  for (const Category& c : kCategories)
    if (c.bit == bit) return &c;
  return nullptr;
}

// The first value that no longer fits a signed 32-bit integer; reaching it turns on a 64-bit
// switch.
constexpr int64_t TWO_31 = 2147483648LL;

std::string fmt_int(int v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

std::string fmt_int64(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

// With exponent set, 1234.5 becomes "1.23e+03"; otherwise 1.5 becomes "1.50".
std::string fmt_load(double v, bool exponent) {
  char buf[64];
  snprintf(buf, sizeof buf, exponent ? "%.2e" : "%.2f", v);
  return buf;
}

// A memory or disk figure of -f: the 64-bit value with its switch set, else the value as a
// 32-bit signed number; -1 when negative.
std::string fmt_amount(int64_t v, int wide) {
  if (wide) return fmt_int64(v < 0 ? -1 : v);
  // Only the low 32 bits survive: 2147483648 turns into -2147483648 and so shows as -1, while
  // 2147483647 is unchanged.
  const int32_t narrow = static_cast<int32_t>(static_cast<uint32_t>(v));
  return fmt_int(narrow < 0 ? -1 : narrow);
}

const char* or_empty(const char* t) { return t ? t : ""; }

// The -f cell of a category.
std::string f_cell(int bit, const MACH_STATUS_SHORT& r) {
  switch (bit) {
    case UF_NAME: return or_empty(r.name);
    case UF_SCHEDD_AVAIL: return fmt_int(r.schedd_avail);
    case UF_STARTD_AVAIL: return fmt_int(r.startd_avail);
    case UF_SCHEDD_STATE: return ShortenState(r.schedd_state);
    case UF_STARTD_STATE: return ShortenState(r.startd_state);
    // The table caps its counters to keep columns narrow: 1234567 jobs show as 999999 here, while
    // r_field gives the full number.
    case UF_INQ: return fmt_int(p_imax(r.total_jobs, 999999));
    case UF_ACT: return fmt_int(p_imax(r.active_jobs, 999999));
    case UF_RUN: return fmt_int(p_imax(r.running_tasks, 999999));
    // The switch alone is not enough: with it on, a record at 1.5 still prints "1.50", and only
    // one above 999.99 takes the exponent form.
    case UF_LOAD: return fmt_load(r.load_avg, F_FORMAT_load_avg_large && r.load_avg > 999.99);
    case UF_IDLE: return fmt_int(p_imax(r.keyboard_idle, 9999));
    case UF_OPSYS: return or_empty(r.opsys);
    case UF_ARCH: return or_empty(r.arch);
    case UF_SWAP: return fmt_amount(r.free_swap, F_FORMAT_virt_mem_64);
    case UF_DISK: return fmt_amount(r.free_disk, F_FORMAT_exe_disk_64);
    case UF_MEMORY: return fmt_amount(r.real_memory, F_FORMAT_real_mem_64);
    case UF_MAX_TASKS: return fmt_int(z_imax(r.max_tasks, 9999));
    case UF_CPUS: return fmt_int(z_imax(r.cpus, 9999));
    case UF_CUSTOM_METRIC: return fmt_int(r.custom_metric);
    case UF_CLUSTER: return or_empty(r.cluster_name);
    default: return "";
  }
}

// The -r field of a category: the values as stored, states in full.
std::string r_field(int bit, const MACH_STATUS_SHORT& r) {
  switch (bit) {
    case UF_SCHEDD_STATE: return or_empty(r.schedd_state);
    case UF_STARTD_STATE: return or_empty(r.startd_state);
    case UF_INQ: return fmt_int(r.total_jobs);
    case UF_ACT: return fmt_int(r.active_jobs);
    case UF_RUN: return fmt_int(r.running_tasks);
    case UF_LOAD: return fmt_load(r.load_avg, r.load_avg > 999.99);
    case UF_IDLE: return fmt_int(r.keyboard_idle);
    case UF_SWAP: return fmt_int64(r.free_swap);
    case UF_DISK: return fmt_int64(r.free_disk);
    case UF_MEMORY: return fmt_int64(r.real_memory);
    case UF_MAX_TASKS: return fmt_int(r.max_tasks);
    case UF_CPUS: return fmt_int(r.cpus);
    // The remaining categories read the same in both forms; none of them depends on an F_FORMAT
    // switch.
    default: return f_cell(bit, r);
  }
}

}  // namespace

int CheckUserFormat(const char* word, const int* bits, int count, int* bit) {
  for (const Category& c : kCategories) {
    // A null word matches no row, so it ends in the -1 result below.
    if (!word || strcmp(word, c.word) != 0) continue;
    *bit = c.bit;
    // The bit is stored before this scan, so a caller that gets -2 still learns which category was
    // repeated.
    for (int i = 0; i < count; ++i)
      if (bits && bits[i] == c.bit) return -2;
    return 0;
  }
  *bit = -1;
  return -1;
}

// An empty list may give a null data(), which is fine because the count is then 0 and no element
// is read.
int CheckUserFormatList(const char* word, const std::vector<int>& taken, int* bit) {
  return CheckUserFormat(word, taken.data(), static_cast<int>(taken.size()), bit);
}

// Switches are raised here but never lowered, so one large record affects the whole table and the
// setting lasts until something else clears it.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
  if (count <= 0 || !records || !records[0]) return;
  for (int i = 0; i < count; ++i) {
    const MACH_STATUS_SHORT* r = records[i];
    if (!r) continue;
    if (r->free_swap >= TWO_31) F_FORMAT_virt_mem_64 = 1;
    if (r->real_memory >= TWO_31) F_FORMAT_real_mem_64 = 1;
    if (r->free_disk >= TWO_31) F_FORMAT_exe_disk_64 = 1;
    if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
  }
}

void DisplayUser_F_Format(int type, const int* bits, int count, MACH_STATUS_SHORT* r) {
  if (!bits) return;
  if (type == VTSTATUS_MEASURE) {
    if (!r) return;
    for (int i = 0; i < count; ++i) {
      if (bits[i] == UF_NAME) resize_disp_rec(&dispRecs[20], or_empty(r->name));
      if (bits[i] == UF_CLUSTER) resize_disp_rec(&dispRecs[38], or_empty(r->cluster_name));
    }
    return;
  }
  if (type != VTSTATUS_HEADER && (type != VTSTATUS_ROW || !r)) return;
  std::string line;
  for (int i = 0; i < count; ++i) {
    const Category* c = category_of(bits[i]);
    string cell;
    // An unknown bit prints no text, but the blank between cells is still added below.
    if (!c) {
      cell = "";
    } else if (type == VTSTATUS_HEADER) {
      DISPLAY_RECORD* col = &dispRecs[c->column];
      const char* h = vtstatus_header(col->id, col->header);
      // The heading is measured against the column before it is printed, and later rows use the
      // same column record.
      resize_disp_rec(col, h);
      print_with_width(cell, col, h, 0);
    } else {
      print_with_width(cell, &dispRecs[c->column], f_cell(c->bit, *r).c_str(), 0);
    }
    if (i) line += ' ';
    line.append(cell.c_str(), static_cast<size_t>(cell.length()));
  }
  vtstatus_line(line.c_str());
}

void DisplayUser_R_Format(const int* bits, int count, MACH_STATUS_SHORT* r) {
  if (!bits || !r) return;
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (category_of(bits[i])) line += r_field(bits[i], *r);
    // Each bit, known or not, is followed by a separator, so field positions hold; the last one is
    // dropped after the loop. Bits 1, -1, 256 can give "node2!!1.50".
    line += '!';
  }
  if (!line.empty()) line.pop_back();
  vtstatus_line(line.c_str());
}
