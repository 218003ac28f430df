/*
 * Tallies the answering machines for the closing summary and prints it, keeping two
 * null-terminated arrays, one of records per configured name and one of counts per architecture
 * and operating system. The name array is built first, then each machine's short record is matched
 * against it, and names without a match go to the unlisted vector. The pair array grows
 * separately, one machine at a time, through the globals first_trip, cur_len and max_len.
 * DisplaySummary only reads what was gathered, so it comes after the updates and before the two
 * free functions. A file-wide index speeds up matching for the name array built last.
 */
#include "commands/Vtstatus_cmd_summary.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "client/ArgList.h"
#include "client/CmFile.h"
#include "client/VtCQuery.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Label of slot 0 in the pair array; DisplaySummary compares against it to leave that row out
// while it has no machines.
constexpr const char* UNKNOWN_ARCH = "Unknown Arch";
constexpr int SUMMARY_FIRST = 128;
constexpr int SUMMARY_STEP = 32;

// The zeroing is relied on: it supplies the null terminators of both arrays and the initial 0 of
// present, submit_only and the counts.
void* zalloc(size_t n, size_t size) {
  void* p = calloc(n, size);
  if (!p) OutOfMemory();
  return p;
}

char* dup_text(const char* text) {
  char* copy = strdup(text ? text : "");
  if (!copy) OutOfMemory();
  return copy;
}

// Grows a null-terminated pointer array from slots to more slots, the new ones zeroed.
template <class T>
T** grow(T** array, int slots, int more) {
  // realloc may move the block, so callers must go on with the returned pointer only.
  T** grown = static_cast<T**>(realloc(array, sizeof(T*) * static_cast<size_t>(more)));
  if (!grown) OutOfMemory();
  // Clearing just the added slots keeps the existing records and leaves a null after the last one.
  memset(grown + slots, 0, sizeof(T*) * static_cast<size_t>(more - slots));
  return grown;
}

ARCH_OPSYS_SUMMARY* arch_record(const char* label, int machines, int jobs, int running) {
  ARCH_OPSYS_SUMMARY* r = static_cast<ARCH_OPSYS_SUMMARY*>(zalloc(1, sizeof(ARCH_OPSYS_SUMMARY)));
  r->label = dup_text(label);
  r->machines = machines;
  r->jobs = jobs;
  r->running_tasks = running;
  return r;
}

void count_in(ARCH_OPSYS_SUMMARY* r, int jobs, int running) {
  r->machines += 1;
  r->jobs += jobs;
  r->running_tasks += running;
}

// Whether the configuration has a machine stanza of the name.
bool configured(const char* name) {
  // The guard covers both the lookup and the release of the reference that find_stanza hands out.
  ConfigReadGuard g("bool configured(const char*)");
  VtConfig* stanza = VtConfig::find_stanza(string(name), VT_MACHINE_STANZA);
  if (!stanza) return false;
  stanza->rel_ref();
  return true;
}

// The records of the summary made last by name (the first of a name), so that each machine
// of the answer finds its record at once: a name matches by Machine::nameCompare, which is
// the names' equality.
struct SummaryIndex {
  // The array the index describes, used as its identity: a lookup through by_name is valid only
  // for this very pointer. The map borrows the records and owns none of them.
  MACH_STATUS_SUMMARY** summary = nullptr;
  std::unordered_map<std::string, MACH_STATUS_SUMMARY*> by_name;
};
// Created on first use and never destroyed, so it does not depend on the order of static
// destruction at exit.
SummaryIndex& summary_index() {
  static SummaryIndex* index = new SummaryIndex();
  return *index;
}

// A null cluster and a failed query both read as 0, so callers testing for 1 treat them as the
// feature being off.
int cluster_int(void* cluster, int code) {
  int v = 0;
  if (!cluster || vt_get_data(cluster, code, &v) != 0) return 0;
  return v;
}

}  // namespace

MACH_STATUS_SUMMARY** CreateMachStatusSummaryOf(const SimpleVector<string>& names) {
  // One slot more than the records it is meant to hold, for the terminating null.
  int slots = SUMMARY_FIRST + 1;
  MACH_STATUS_SUMMARY** summary = static_cast<MACH_STATUS_SUMMARY**>(zalloc(static_cast<size_t>(slots), sizeof(void*)));
  int made = 0;
  for (int i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    // No machine stanza carries a submit-only mark yet: every record has submit only 0.
    if (!cluster_is_remote && !configured(name)) {
      // A name dropped here gets no record, so if that machine answers after all,
      // UpdateMachStatusSummary reports it as unlisted.
      if (Cmd_Debug) dprintfx(1, "Cannot locate machine %s in configuration file.\n", name);
      continue;
    }
    // Keeps one slot free for the null. With 129 slots, records 1 to 128 fit; at made 128 the test
    // 129 >= 129 grows the array to 161 slots before the next store.
    if (made + 1 >= slots) {
      summary = grow(summary, slots, slots + SUMMARY_STEP);
      slots += SUMMARY_STEP;
    }
    MACH_STATUS_SUMMARY* r = static_cast<MACH_STATUS_SUMMARY*>(zalloc(1, sizeof(MACH_STATUS_SUMMARY)));
    r->name = dup_text(name);
    summary[made++] = r;
  }
  // Indexed only after the loop, when growing can no longer move the array and its address is
  // final.
  SummaryIndex& index = summary_index();
  index.summary = summary;
  index.by_name.clear();
  // emplace does not overwrite, so a repeated name keeps its first record, the same one the linear
  // scan would pick.
  for (int i = 0; i < made; ++i) index.by_name.emplace(summary[i]->name, summary[i]);
  return summary;
}

MACH_STATUS_SUMMARY** CreateMachStatusSummary(void* cluster) {
  SimpleVector<string> names(0, 5);
  char** list = nullptr;
  // Without a cluster, or when the query fails, names stays empty and the result is an array
  // holding only its null.
  if (cluster && vt_get_data(cluster, VT_CLUSTER_MACHINES, &list) == 0 && list) {
    for (char** p = list; *p; ++p) names.insert(string(*p));
    free_strings(list);
  }
  return CreateMachStatusSummaryOf(names);
}

void UpdateMachStatusSummary(MACH_STATUS_SHORT* record, MACH_STATUS_SUMMARY** summary, Vector<string>& unlisted) {
  if (!record) return;
  MACH_STATUS_SUMMARY* match = nullptr;
  SummaryIndex& index = summary_index();
  // Any other array, such as one built before the latest, takes the linear scan instead.
  if (summary && summary == index.summary) {
    auto it = record->name ? index.by_name.find(record->name) : index.by_name.end();
    if (it != index.by_name.end()) match = it->second;
  } else {
    for (MACH_STATUS_SUMMARY** s = summary; s && *s && !match; ++s)
      if (Machine::nameCompare((*s)->name, record->name) == 0) match = *s;
  }
  if (!match) {
    unlisted.insert(string(record->name));
    return;
  }
  // The counts are assigned, not added, so a second record of the same machine replaces the first
  // one's values.
  match->present = 1;
  match->schedd_avail = record->schedd_avail;
  match->startd_avail = record->startd_avail;
  match->total_jobs = record->total_jobs;
  match->running_tasks = record->running_tasks;
}

int AppendToArchOpsys(const char* arch, const char* opsys, int jobs, int running, ARCH_OPSYS_SUMMARY*** list) {
  // Both parts must be missing to count as unknown; "x86_64" with an empty system still gets its
  // own row, labelled "x86_64/".
  const bool unknown = (!arch || !*arch) && (!opsys || !*opsys);
  string label = string(arch) + "/" + string(opsys);
  // The first call of a pass ignores what *list holds and allocates anew. It needs max_len of at
  // least 2, since slot 0 and a first pair may both be filled before the null.
  if (first_trip) {
    ARCH_OPSYS_SUMMARY** a =
        static_cast<ARCH_OPSYS_SUMMARY**>(zalloc(static_cast<size_t>(max_len) + 1, sizeof(void*)));
    a[0] = arch_record(UNKNOWN_ARCH, 0, 0, 0);
    cur_len = 1;
    if (unknown)
      count_in(a[0], jobs, running);
    else
      a[cur_len++] = arch_record(label.c_str(), 1, jobs, running);
    first_trip = 0;
    *list = a;
    return 0;
  }
  ARCH_OPSYS_SUMMARY** a = *list;
  if (unknown) {
    count_in(a[0], jobs, running);
    return 0;
  }
  // Starts at 1 because slot 0 is reserved for unknown machines.
  for (int i = 1; i < cur_len; ++i) {
    if (strcmpx(a[i]->label, label.c_str()) == 0) {
      count_in(a[i], jobs, running);
      return 0;
    }
  }
  // cur_len counts every record, "Unknown Arch" too: the array always keeps its null slot.
  if (cur_len >= max_len) {
    // The array has max_len + 1 slots, so both sizes carry the extra one. With max_len 64, the 65
    // slots become 97 and max_len becomes 96.
    a = grow(a, max_len + 1, max_len + SUMMARY_STEP + 1);
    max_len += SUMMARY_STEP;
  }
  a[cur_len++] = arch_record(label.c_str(), 1, jobs, running);
  *list = a;
  return 0;
}

int AppendToArchOpsysSummary(VtMachine* machine, ARCH_OPSYS_SUMMARY*** list) {
  if (!machine) return 0;
  const VtMachine::QueryFacts& facts = machine->queryFacts();
  // The same two counts that CreateMachStatusShort stores as total_jobs and running_tasks, so the
  // listing and this summary agree.
  return AppendToArchOpsys(machine->architecture().c_str(), machine->opsys().c_str(), facts.schedd_total_steps,
                           machine->startd_running(), list);
}

void ProcessClusterSchedulerTypeInfo(void* cluster) {
  char* text = nullptr;
  if (cluster) vt_get_data(cluster, VT_CLUSTER_SCHEDULER_TYPE, &text);
  if (cluster_int(cluster, VT_CLUSTER_KETRA_ENABLED) == 1)
    dprintfx(0x83, 15, 182, "The %1$s scheduler with Ketra support is in use\n\n", text ? text : "");
  else
    dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", text ? text : "");
  free(text);
}

void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** list, Vector<string>& unlisted,
                    string& clusterName, void* cluster) {
  int machines = 0, jobs = 0, running = 0;
  for (ARCH_OPSYS_SUMMARY** a = list; a && *a; ++a) {
    // Slot 0 exists in every pass, so it is skipped here unless some machine was counted in it.
    if ((*a)->machines == 0 && strcmpx((*a)->label, UNKNOWN_ARCH) == 0) continue;
    dprintfx(0x83, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", (*a)->label,
             (*a)->machines, (*a)->jobs, (*a)->running_tasks);
    machines += (*a)->machines;
    jobs += (*a)->jobs;
    running += (*a)->running_tasks;
  }
  dprintfx(0x83, 15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
           jobs, running);
  NewLine();

  // When another machine than the configured one serves, the two alternate lines replace the
  // scheduler line, which is printed only in the other branch.
  if (strcmpx(activeCM, CentralManager.c_str()) != 0) {
    dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", CentralManager.c_str());
    dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", activeCM ? activeCM : "");
    NewLine();
  } else {
    dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCM ? activeCM : "");
    ProcessClusterSchedulerTypeInfo(cluster);
  }
  if (negotiatorIntervalDisabled) dprintfx(0x83, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
  if (!clusterName.empty()) {
    dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", clusterName.c_str());
    NewLine();
  }
  if (cluster_int(cluster, VT_CLUSTER_KETRA_ENABLED) == 1) {
    if (cluster_int(cluster, VT_CLUSTER_KETRA_ACTIVE) == 1)
      dprintfx(0x83, 15, 180, "Ketra is present\n");
    else
      dprintfx(0x83, 15, 181, "Ketra is absent\n");
  }

  if (!summary || !summary[0]) {
    dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
  } else {
    int submit_only = 0, absent = 0;
    // Shared by the counting loop and the printing loop so that the number in the heading matches
    // the names below it. Submit-only machines are excluded, having a list of their own.
    auto is_absent = [](const MACH_STATUS_SUMMARY* s) {
      // The central manager that serves answers for itself: it is never absent.
      return !s->submit_only && !s->present && Machine::nameCompare(s->name, activeCM) != 0;
    };
    // Counted before anything is printed, because the headings differ for one machine and for
    // several.
    for (MACH_STATUS_SUMMARY** s = summary; *s; ++s) {
      if ((*s)->submit_only) ++submit_only;
      if (is_absent(*s)) ++absent;
    }
    if (submit_only) {
      if (submit_only == 1)
        dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
      else
        dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
      for (MACH_STATUS_SUMMARY** s = summary; *s; ++s)
        if ((*s)->submit_only) dprintfx(0x83, 15, 6, "%1$s\n", (*s)->name);
      NewLine();
    }
    if (absent) {
      if (absent == 1)
        dprintfx(0x83, 15, 80, "The following machine is absent\n");
      else
        dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n", absent);
      for (MACH_STATUS_SUMMARY** s = summary; *s; ++s)
        if (is_absent(*s)) dprintfx(0x83, 15, 6, "%1$s\n", (*s)->name);
      NewLine();
    } else {
      dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
  }

  if (unlisted.size() > 0) {
    NewLine();
    if (unlisted.size() == 1) {
      dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
    } else {
      dprintfx(0x83, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
               unlisted.size());
    }
    for (int i = 0; i < unlisted.size(); ++i) dprintfx(0x83, 15, 6, "%1$s\n", unlisted[i].c_str());
  }
}

void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary) {
  SummaryIndex& index = summary_index();
  // The index must be dropped with its array: a later allocation could get the same address and
  // would then be matched against freed records.
  if (summary && summary == index.summary) {
    index.summary = nullptr;
    index.by_name.clear();
  }
  for (MACH_STATUS_SUMMARY** s = summary; s && *s; ++s) {
    free((*s)->name);
    free(*s);
  }
  free(summary);
}

void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** list) {
  for (ARCH_OPSYS_SUMMARY** a = list; a && *a; ++a) {
    free((*a)->label);
    free(*a);
  }
  free(list);
  // max_len keeps its grown value, so the next pass starts with the larger array. The caller's
  // pointer now refers to freed memory, so first_trip must be set again before the next append.
  cur_len = 0;
}
