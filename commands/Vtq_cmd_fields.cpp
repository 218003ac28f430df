/*
 * Builds the text of the step listings and prints it line by line. A category bit leads two ways:
 * column_of finds the column that sets heading and width, value finds the text, and GetFieldValue
 * escapes that text for the aligned and the raw listing. The columns sit in the shared dispRecs,
 * whose widths change when a heading is printed and, with W_option on, when a step is measured or
 * its row printed. So under -W the steps are measured first, then come heading, underline and
 * rows, or the lines may not align.
 */
#include "commands/Vtq_cmd_fields.h"

#include <stdio.h>

#include <cstdint>
#include <vector>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/DisplayRecord.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_options.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"
#include "model/Step.h"

namespace {

// Category bits.
enum : unsigned {
  // 0x80 belongs to no category, so value answers it with an empty text. BS takes the top bit,
  // which callers can pass in an int only as a negative number; the casts to unsigned bring it
  // back.
  JN = 0x1, SN = 0x2, ID = 0x4, O = 0x8, ST = 0x10, DQ = 0x20, DD = 0x40, DC = 0x100,
  DH = 0x200, CC = 0x400, P = 0x800, IS = 0x1000, JT = 0x2000, NH = 0x4000, NW = 0x8000,
  C = 0x10000, GL = 0x20000, GU = 0x40000, A = 0x80000, H = 0x100000, R = 0x200000,
  X = 0x400000, XS = 0x800000, XK = 0x1000000, XU = 0x2000000, XF = 0x4000000,
  FJ = 0x8000000, KT = 0x10000000, PT = 0x20000000, BB = 0x40000000, BS = 0x80000000u,
};

// The columns -W widens to their values: the texts of no fixed length.
constexpr unsigned WIDE_CATEGORIES = JN | SN | ID | O | C | GL | GU | A | H | R | X | XS | XK |
                                     XU | XF | BB;

// The preemption columns of dispRecs: field i of a history line goes to the column 7 + i.
constexpr int PMPT_FIRST_COLUMN = 7;
constexpr int PMPT_COLUMNS = 5;

// The column of a category; a bit of no category gets an empty one of no width.
DISPLAY_RECORD* column_of(int bit) {
  // Static, so that the returned pointer stays valid after the call. It is refilled on each use
  // because a caller may have resized it, and unknown bits in one listing share it.
  static DISPLAY_RECORD none;
  int c = category_column(bit);
  if (c < 0) {
    none = DISPLAY_RECORD{nullptr, 0, 0, 0};
    return &none;
  }
  return &dispRecs[c];
}

const char* heading_of(const DISPLAY_RECORD& column) {
  const char* text = column.header ? Printer::catalog_text(column.set, column.id) : nullptr;
  return text ? text : column.header ? column.header : "";
}

// "MM/DD hh:mm" (-f) or with the year (-r); empty for no date.
std::string date(time_t when, int raw) {
  return when > 0 ? CreateTimeString(&when, raw ? 1 : 0) : std::string();
}

// Decides whether a completion date is shown. Rejected and not-run steps count here but not in
// has_code: they show a date and no code.
bool ended(int state) {
  return state == VTQ_COMPLETED || state == VTQ_REJECTED || state == VTQ_REMOVED ||
         state == VTQ_CANCELED || state == VTQ_NOT_RUN || state == VTQ_TERMINATED;
}

// The states whose completion code means something.
bool has_code(int state) {
  return state == VTQ_COMPLETED || state == VTQ_REMOVED || state == VTQ_CANCELED ||
         state == VTQ_TERMINATED;
}

// Goes by the first machine alone. GetStepStatus is called for its two out values and its text is
// dropped; a step neither active nor idle, such as a completed one, shows nothing.
std::string running_on(const VTQ_STEP& s, int raw) {
  if (s.machines.empty() || !s.machines[0] || s.machines[0]->name.empty()) return "";
  int active = 0, idle = 0;
  GetStepStatus(s.state, s.flags, 0, &active, &idle, s.preempted_by);
  if (active) return raw ? s.machines[0]->name : trim_domain(s.machines[0]->name.c_str());
  if (idle) return "(alloc)";
  return "";
}

std::string job_type(const VTQ_STEP& s, int raw) {
  switch (s.job_type) {
    case 0: return raw ? "Serial" : "SER";
    case 1: return raw ? (s.mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
    case 2: return "PVM3";
    default: return "";
  }
}

std::string value(const VTQ_STEP& s, unsigned bit, int raw) {
  static const std::string empty;
  const VTQ_JOB* j = s.job_rec;
  const std::string& none = empty;
  switch (bit) {
    case JN: return j ? j->job_name : none;
    case SN: return s.step_name;
    case ID:
      if (!raw) return CreateIdString(&s, 24, 18, 5);
      return s.id_host + "." + std::to_string(s.job_number) + "." + std::to_string(s.step_number);
    case O: return j ? j->owner : none;
    case ST: {
      int active = 0, idle = 0;
      return GetStepStatus(s.state, s.flags, 0, &active, &idle, s.preempted_by);
    }
    case DQ: return j ? date(j->queue_date, raw) : none;
    case DD: return date(s.dispatch_time, raw);
    case DC: return ended(s.state) ? date(s.completion_date, raw) : none;
    case DH: return date(s.hold_until, raw);
    case CC:
      if (!has_code(s.state)) return none;
      // z_imax clips the short form: 1234 shows as 999 and -9 as -1. The raw form keeps the
      // number.
      return std::to_string(raw ? s.completion_code : z_imax(s.completion_code, 999));
    case P: return std::to_string(raw ? s.user_priority : z_imax(s.user_priority, 999));
    case IS:
      // From twelve digits on, the short form turns to an exponent: 100000000001 gives 1.000e+11,
      // while 99999999999 still prints in full.
      if (!raw && s.image_size >= 100000000000LL) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.3e", static_cast<double>(s.image_size));
        return buf;
      }
      return std::to_string(s.image_size);
    case JT: return job_type(s, raw);
    case NH: {
      int n = static_cast<int>(s.machines.size());
      return std::to_string(raw ? (n < 1 ? 0 : n) : z_imax(n, 9999));
    }
    case NW: return std::to_string(raw ? s.windows : z_imax(s.windows, 9999));
    case C: return s.class_name;
    case GL: return s.group;
    case GU: return j ? j->unix_group : none;
    case A: return s.account;
    case H: return running_on(s, raw);
    // Without -W the column's width of 24 cuts it.
    case R: return s.reservation_id;
    case X: return j ? j->scheduling_cluster : none;
    case XS: return j ? j->submitting_cluster : none;
    case XK: return j ? j->requested_cluster : none;
    case XU: return j ? j->submitting_user : none;
    case XF: return j ? j->sending_cluster : none;
    case FJ: return (s.flags & VTQ_FAVORED) ? "Yes" : "No";
    // The partition a Ketra step holds, its states only once it holds one.
    case KT:
    case PT:
    case BB:
    case BS: {
      const Step* core = s.step;
      // Type 4 is a Ketra step. The type is tested even though the core may hold a partition, so a
      // serial step shows none of it.
      if (s.job_type != 4 || !core) return none;
      const string& partition = core->ktPartitionId();
      if (bit == BB) return partition.c_str();
      if (bit == BS) return core->ktSize() != 0 ? std::to_string(core->ktSize()) : none;
      if (partition.empty()) return none;
      const char* name = bit == KT ? Step::ktJobStateName(core->ktJobState())
                                   : Step::ktPartitionStateName(core->ktPartitionState());
      return std::string(name).substr(0, 2);
    }
    default: return none;
  }
}

// The line goes in as an argument, not as the format, so a percent sign in a value prints as
// itself. The newline is added here.
void print_line(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

// The heading line over the columns: each widened to its heading.
std::string heading_line(DISPLAY_RECORD* const* columns, int count) {
  std::string line;
  string cell;
  for (int i = 0; i < count; ++i) {
    const char* text = heading_of(*columns[i]);
    // Comes before the print, which cuts or pads to the current width. The new width stays in the
    // column for the rows that follow.
    resize_disp_rec(columns[i], text);
    print_with_width(cell, columns[i], text, 0);
    if (i) line += ' ';
    line += cell.c_str();
  }
  return line;
}

std::string underline(DISPLAY_RECORD* const* columns, int count) {
  const char* piece = Printer::catalog_text(14, 772);
  if (!piece) piece = "-";
  std::string line;
  string cell;
  for (int i = 0; i < count; ++i) {
    print_separator(cell, columns[i], piece);
    if (i) line += ' ';
    line += cell.c_str();
  }
  return line;
}

}  // namespace

std::string GetFieldValue(const VTQ_STEP* step, int bit, int raw) {
  if (!step) return "";
  return log_escaped(value(*step, static_cast<unsigned>(bit), raw));
}

void Display_F_Format(int code, const VTQ_STEP* step, const int* bits, int count) {
  if (count < 1 || !bits) return;
  std::vector<DISPLAY_RECORD*> columns;
  for (int i = 0; i < count; ++i) columns.push_back(column_of(bits[i]));
  if (code == VTQ_LIST_HEADING) {
    print_line(heading_line(columns.data(), count));
    return;
  }
  if (code == VTQ_LIST_UNDERLINE) {
    print_line(underline(columns.data(), count));
    return;
  }
  // Heading and underline read only the columns and have returned by now; from here on a step is
  // needed.
  if ((code != VTQ_LIST_ROW && code != VTQ_LIST_MEASURE) || !step) return;
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(GetFieldValue(step, bits[i], 0));
    // Widening is done for the whole row before its first field is laid out. A job name of 25
    // letters takes its column from 20 to 25; a state is not in the mask and leaves its column
    // alone.
    if (W_option && (static_cast<unsigned>(bits[i]) & WIDE_CATEGORIES))
      resize_disp_rec(columns[i], values.back().c_str());
  }
  // A row has widened its columns just the same; measuring differs only in stopping before the
  // print.
  if (code == VTQ_LIST_MEASURE) return;
  std::string line;
  string cell;
  for (int i = 0; i < count; ++i) {
    print_with_width(cell, columns[i], values[i].c_str(), 0);
    if (i) line += ' ';
    line += cell.c_str();
  }
  print_line(line);
}

// Reads no column, so widths and W_option have no effect on it. A count of 0 still prints an empty
// line, where Display_F_Format prints nothing.
void Display_R_Format(const VTQ_STEP* step, const int* bits, int count) {
  if (!step) return;
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i) line += '!';
    line += GetFieldValue(step, bits[i], 1);
  }
  print_line(line);
}

void DisplayStepPmpt(int phase, const VTQ_STEP* step, int mode) {
  DISPLAY_RECORD* columns[PMPT_COLUMNS];
  for (int i = 0; i < PMPT_COLUMNS; ++i) columns[i] = &dispRecs[PMPT_FIRST_COLUMN + i];
  if (phase == VTQ_LIST_HEADING) {
    print_line(heading_line(columns, PMPT_COLUMNS));
    return;
  }
  if (phase == VTQ_LIST_UNDERLINE) {
    print_line(underline(columns, PMPT_COLUMNS));
    return;
  }
  if (phase != VTQ_LIST_ROW || !step || !step->job_rec) return;
  if (mode == VTQ_MODE_KETRA && step->job_type != 4) return;
  const std::string& history = step->preempt_history;
  string cell;
  // A last line without a newline ends at size(), which puts at one past it and ends the loop.
  for (size_t at = 0; at < history.size();) {
    size_t end = history.find('\n', at);
    if (end == std::string::npos) end = history.size();
    const std::string text = history.substr(at, end - at);
    at = end + 1;
    if (text.empty()) continue;
    std::string fields[PMPT_COLUMNS];
    size_t from = 0;
    // The bound is <= so that a '#' at the very end still yields an empty field. "Pmpt#03/01
    // 11:00" has 16 characters: the first field ends at 4, the second runs from 5 to 16, then from
    // is 17 and the loop stops before substr could throw, leaving three fields empty.
    for (int f = 0; f < PMPT_COLUMNS && from <= text.size(); ++f) {
      size_t hash = text.find('#', from);
      if (hash == std::string::npos) hash = text.size();
      fields[f] = text.substr(from, hash - from);
      from = hash + 1;
    }
    std::string row;
    for (int f = 0; f < PMPT_COLUMNS; ++f) {
      // Escaping comes before the width is applied, so an escaped character counts with its full
      // printed length.
      print_with_width(cell, columns[f], log_escaped(fields[f]).c_str(), 0);
      if (f) row += ' ';
      row += cell.c_str();
    }
    print_line(row);
  }
  print_line("");
}
