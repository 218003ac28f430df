/*
 * Turns the jobs of one answer into records, counts their steps and prints them in the chosen
 * format. DisplayJobInfo makes a first pass that counts, drops steps of unknown state and either
 * shows a step at once or measures it for -W; a second pass prints headings and rows once the
 * widths are final. DisplayStepStandard serves both passes and keeps its widths in the shared
 * dispRecs. Its standard and -b rows are only collected in query_status_lines, and come out after
 * the records are released.
 */
#include "commands/Vtq_cmd_display.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/DisplayRecord.h"
#include "client/VtQueryJobs.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_fields.h"
#include "commands/Vtq_cmd_format.h"
#include "commands/Vtq_cmd_long.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"

std::vector<VTQ_STATUS_LINE*> query_status_lines;
int first_trip = 1;
int Cmd_Debug = 0;
VtqStepCounts vtq_step_totals;

void free_query_status_lines() {
  for (VTQ_STATUS_LINE*& l : query_status_lines) delete l;
  // Without this the list would keep dangling pointers, and a second call would delete them again.
  query_status_lines.clear();
}

std::string format_cpu_time(double seconds) {
  // Negative times count as 0 and fractions are dropped, so 3725.9 shows as 01:02:05.
  long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
  const long long days = s / 86400;
  s %= 86400;
  char buf[64];
  // The day part appears only from 86400 seconds on: 90061 is one day and 3661 seconds,
  // "1+01:01:01".
  if (days > 0)
    snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", days, s / 3600, (s / 60) % 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

namespace {

// The columns of a form in dispRecs, in order.
struct Form {
  // The form covers records first to first + count - 1. The three widths after them are the limits
  // handed to CreateIdString.
  int first;
  int count;
  int id_width, host_width, number_width;
  const char* piece;        // of the underline
  int piece_id;
};
// The slices are records 0-6, 12-19 and 20-27. Each count must equal the number of cells
// DisplayStepStandard builds for that form, in the same order.
const Form kStandard{0, 7, 24, 18, 5, "-", 772};
const Form kSchedd{12, 8, 17, 12, 4, "-", 772};
const Form kKetra{20, 8, 24, 18, 5, "_", 773};

const Form& form_of(int mode) {
  if (mode == VTQ_MODE_SCHEDD) return kSchedd;
  if (mode == VTQ_MODE_KETRA) return kKetra;
  return kStandard;
}

std::string submitted_text(time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char buf[32];
  // Month and day are padded on opposite sides, so the text is 11 characters wide for any date, as
  // the Submitted column expects: " 3/5  09:07".
  snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

const char* catalog_or(int set, int id, const char* text) {
  const char* t = Printer::catalog_text(set, id);
  return t ? t : text;
}

// The cluster option is tested before the machines, so a scale-across step never shows a machine
// name. Otherwise only the first machine counts: its short name for an active step, "(alloc)" for
// an idle one, and nothing for other states.
std::string running_on(const VTQ_STEP& step, int active, int idle) {
  if (strcasecmp(step.cluster_option.c_str(), "scale_across") == 0) return active ? "scale_across" : "";
  if (step.machines.empty() || !step.machines[0] || step.machines[0]->name.empty()) return "";
  if (active) return trim_domain(step.machines[0]->name.c_str());
  if (idle) return "(alloc)";
  return "";
}

// The line is passed as an argument, not as the format, so a % in a class or owner name prints as
// it is.
void print_line(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

}  // namespace

std::vector<int32_t> vtq_standard_fields(int mode) {
  // A field that is not named here does not travel and reads as empty, so a new cell in
  // DisplayStepStandard needs its code in this list as well.
  std::vector<int32_t> codes = {VT_JOB_OWNER,        VT_JOB_QUEUE_DATE,   VT_STEP_NUMBER,
                                VT_STEP_STATE,       VT_STEP_JOB_TYPE,    VT_STEP_FLAGS,
                                VT_STEP_Q_SYSPRIO,   VT_STEP_HOLD_TYPE,   VT_STEP_MACHINES,
                                VT_STEP_VARS,        VT_STEPVARS_CLASS,   VT_STEPVARS_USER_PRIORITY,
                                VT_STEPVARS_CLUSTER_OPTION};
  if (mode == VTQ_MODE_SCHEDD) codes.push_back(VT_STEP_STEP_RUSAGE);
  if (mode == VTQ_MODE_PREEMPT) codes.push_back(VT_STEP_PREEMPT_HISTORY);
  if (mode == VTQ_MODE_KETRA)
    codes.insert(codes.end(), {VT_STEP_KT_PARTITION_ID, VT_STEP_KT_PARTITION_STATE, VT_STEP_KT_JOB_STATE,
                               VT_STEP_KT_SIZE});
  return codes;
}

void DisplayStepStandard(int call, VTQ_STEP* step, int mode) {
  const Form& f = form_of(mode);
  DISPLAY_RECORD* cols = dispRecs + f.first;
  // These two calls come with a null step, so they are handled before the step is checked.
  if (call == VTQ_CALL_HEADING || call == VTQ_CALL_UNDERLINE) {
    std::string line;
    const char* piece = catalog_or(14, f.piece_id, f.piece);
    for (int i = 0; i < f.count; ++i) {
      string cell;
      if (call == VTQ_CALL_HEADING) {
        const char* h = catalog_or(cols[i].set, cols[i].id, cols[i].header);
        // Makes room for a catalog heading longer than the default. The widths can still change
        // here, so the heading call must come before the underline and the rows.
        resize_disp_rec(&cols[i], h);
        print_with_width(cell, &cols[i], h, 0);
      } else {
        print_separator(cell, &cols[i], piece);
      }
      if (i) line += ' ';
      line.append(cell.c_str(), cell.length());
    }
    print_line(line);
    return;
  }
  if (!step || !step->job_rec) return;
  // Leaves before the measuring too, so steps without a row do not widen the columns.
  // DisplayJobInfo has counted them already.
  if (mode == VTQ_MODE_KETRA && step->job_type != 4) return;
  const VTQ_JOB& job = *step->job_rec;
  // Texts of other users (and of their job command files) print with control characters
  // escaped, so no row can add a line or move the cursor.
  const std::string owner = log_escaped(job.owner);
  const std::string cls = log_escaped(step->class_name);
  int active = 0, idle = 0;
  // Fills in active and idle, which the machine and partition cells below depend on.
  const std::string status = GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preempted_by);
  const std::string submitted = submitted_text(job.queue_date);
  const std::string on = log_escaped(running_on(*step, active, idle));
  const std::string id = log_escaped(CreateIdString(step, f.id_width, f.host_width, f.number_width));
  const std::string prio = std::to_string(step->user_priority);
  std::string cpu;
  if (mode == VTQ_MODE_SCHEDD) {
    if (step->usage) {
      const vtq_rusage& u = step->usage->step_rusage;
      // User and system time are added with their microseconds before the fraction is cut: 1.6 s
      // and 1.7 s show as 3 seconds, not 2.
      const double secs = u.utime_sec + u.utime_usec / 1e6 + u.stime_sec + u.stime_usec / 1e6;
      char buf[32];
      snprintf(buf, sizeof buf, "%-13.13s", format_cpu_time(secs).c_str());
      cpu = buf;
    } else {
      cpu = "none recorded";
    }
  }
  std::vector<std::string> cells;
  if (mode == VTQ_MODE_KETRA) {
    // The partition columns of a step that is not idle and holds a partition.
    std::string kt, pt, partition, size;
    const Step* core = step->step;
    // An idle step keeps the four cells empty even when it names a partition.
    if (core && !idle && !core->ktPartitionId().empty()) {
      // Two letters fit the column width of 2: a running job on a ready partition shows "RU" and
      // "RE".
      kt = std::string(Step::ktJobStateName(core->ktJobState())).substr(0, 2);
      pt = std::string(Step::ktPartitionStateName(core->ktPartitionState())).substr(0, 2);
      partition = log_escaped(core->ktPartitionId().c_str());
      size = std::to_string(core->ktSize());
    }
    cells = {id, owner, submitted, status, kt, pt, partition, size};
  }
  else if (mode == VTQ_MODE_SCHEDD)
    cells = {id, owner, submitted, status, prio, cls, on, cpu};
  else
    cells = {id, owner, submitted, status, prio, cls, on};

  // Measures the escaped texts, as these are what the row prints; an escape such as \x1b takes
  // four columns. Only columns whose values vary in length are widened.
  if (call == VTQ_CALL_MEASURE) {
    resize_disp_rec(&cols[0], id.c_str());
    resize_disp_rec(&cols[1], owner.c_str());
    if (mode == VTQ_MODE_KETRA) {
      resize_disp_rec(&cols[6], cells[6].c_str());
    } else {
      resize_disp_rec(&cols[5], cls.c_str());
      if (mode == VTQ_MODE_SCHEDD) resize_disp_rec(&cols[6], on.c_str());
    }
    return;
  }
  if (call != VTQ_CALL_ROW) return;
  std::string line;
  // The loop runs over the cells but also indexes cols, so a cell too many would print with a
  // record of another form.
  for (size_t i = 0; i < cells.size(); ++i) {
    string cell;
    print_with_width(cell, &cols[i], cells[i].c_str(), 0);
    if (i) line += ' ';
    line.append(cell.c_str(), cell.length());
  }
  // Printing at once keeps the -x rows in the answer's order, while the other forms wait to be
  // sorted.
  if (mode == VTQ_MODE_SCHEDD) {
    print_line(line);
    return;
  }
  // The list owns the new line until free_query_status_lines deletes it.
  query_status_lines.push_back(new VTQ_STATUS_LINE(make_status_line(*step, line)));
}

void DisplayUsersJCF(Job* job) {
  // A null job gives an empty text and so ends in the same message as a job without a command
  // file.
  const std::string jcf = job ? VtQueryJobs::jobCommandFile(job) : std::string();
  if (jcf.empty()) {
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    return;
  }
  dprintfx(0x83, 14, 689, "================== Job %1$s ==================\n", log_escaped(job->id().c_str()).c_str());
  dprintfx(0x83, 14, 408, "%1$s", vtq_shown(jcf.c_str(), true).c_str());
}

void DisplayJobInfo(const std::vector<Job*>& jobs, int format, int mode, int query_all_jobs,
                    const std::vector<int>& categories) {
  // Keeps the records alive over both passes, as the second one prints from the same steps.
  std::vector<VTQ_JOB*> records;
  records.reserve(jobs.size());
  VtqStepCounts counts;
  const bool standard = format == VTQ_FORMAT_STANDARD;
  const int* bits = categories.empty() ? nullptr : categories.data();
  const int nbits = static_cast<int>(categories.size());
  for (Job* job : jobs) {
    if (format == VTQ_FORMAT_JCF) {
      // Counts one per job, not per step. The local counts stay at zero in this format, so adding
      // them at the end does not count anything twice.
      ++vtq_step_totals.total;
      DisplayUsersJCF(job);
      continue;
    }
    VTQ_JOB* rec = Create_VTQ_JOB(job);
    if (!rec) continue;
    records.push_back(rec);
    // Taken by reference, so that setting a dropped step to null below changes the record itself
    // and the later loops skip it.
    for (VTQ_STEP*& s : rec->steps) {
      if (!s) continue;
      if (first_trip) {
        first_trip = 0;
        // Looked up once, at the first step, and only for the long listing; a failure ends the
        // whole process with status 1.
        if (format == VTQ_FORMAT_LONG && !getpwuid(getuid())) {
          dprintfx(0x83, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                   static_cast<int>(getuid()));
          fflush(stdout);
          exit(1);
        }
      }
      if (!counts.add(*s)) {
        if (Cmd_Debug)
          dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n", s->id_host.c_str(),
                   s->job_number, s->step_number, s->state);
        Free_VTQ_STEP(s);
        delete s;
        s = nullptr;
        continue;
      }
      // Field and standard listings only measure here, and only with -W. Raw and long listings
      // show the step right away, as they have no second pass.
      if (format == VTQ_FORMAT_FIELDS) {
        if (W_option) Display_F_Format(VTQ_LIST_MEASURE, s, bits, nbits);
      } else if (format == VTQ_FORMAT_RAW) {
        Display_R_Format(s, bits, nbits);
      } else if (format == VTQ_FORMAT_LONG) {
        DisplayStepLong(4, s, mode, job);
      } else if (standard && W_option) {
        DisplayStepStandard(VTQ_CALL_MEASURE, s, mode);
      }
    }
  }
  if (standard || format == VTQ_FORMAT_FIELDS) {
    // The first pass has cleared the flag, so it is set again to print the headings just before
    // the first remaining step. An answer with no steps left prints none.
    first_trip = 1;
    for (VTQ_JOB* rec : records)
      for (VTQ_STEP* s : rec->steps) {
        if (!s) continue;
        // Each step gets its own heading and underline here, so first_trip is not consulted.
        if (mode == VTQ_MODE_PREEMPT) {
          dprintfx(3, "%s:\n", log_escaped(CreateIdString(s, 24, 18, 5)).c_str());
          DisplayStepPmpt(VTQ_LIST_HEADING, s, mode);
          DisplayStepPmpt(VTQ_LIST_UNDERLINE, s, mode);
          DisplayStepPmpt(VTQ_LIST_ROW, s, mode);
          continue;
        }
        if (first_trip) {
          first_trip = 0;
          if (standard) {
            DisplayStepStandard(VTQ_CALL_HEADING, nullptr, mode);
            DisplayStepStandard(VTQ_CALL_UNDERLINE, nullptr, mode);
          } else {
            Display_F_Format(VTQ_LIST_HEADING, s, bits, nbits);
            Display_F_Format(VTQ_LIST_UNDERLINE, s, bits, nbits);
          }
        }
        if (standard)
          DisplayStepStandard(VTQ_CALL_ROW, s, mode);
        else
          Display_F_Format(VTQ_LIST_ROW, s, bits, nbits);
      }
  }
  // The status lines are printed after this, so they must not point into the records.
  for (VTQ_JOB* rec : records) {
    Free_VTQ_JOB(rec);
    delete rec;
  }
  if (!query_status_lines.empty()) DisplayQueryStatusLines(query_status_lines);
  // Added before the early return, so that -x steps reach the process-wide totals although no
  // summary is printed for this answer.
  vtq_step_totals += counts;
  if (format == VTQ_FORMAT_RAW || mode == VTQ_MODE_SCHEDD) return;
  print_step_summary(counts, query_all_jobs);
}
