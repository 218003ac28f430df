/*
 * Builds and prints the long status report of one machine. CreateMachStatusLong turns a VtMachine
 * and the cluster object into a flat MACH_STATUS_LONG record, leaving the class lines to
 * class_lines, and DisplayLongFormat prints that record as label and value lines. The record owns
 * its texts as heap strings, which FreeMachStatusLong releases. A record must be zeroed before its
 * first use, because filling it starts by freeing what it holds.
 */
#include "commands/Vtstatus_cmd_long.h"

#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>

#include "client/CmFile.h"
#include "client/VtCQuery.h"
#include "commands/Vtq_cmd_format.h"
#include "commands/Vtstatus_cmd_adapters.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_machine.h"
#include "log/Printer.h"
#include "model/PCoreReq.h"
#include "model/RSetReq.h"
#include "model/VtAdapter.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"

namespace {

// Used for both the state text and schedd_avail, so "Down" and a ScheddAvail of 0 go together.
constexpr int kScheddDown = 7;

// Returns a heap string that the record later passes to free, so literals must go through here too
// before they are stored. Null becomes an empty string.
char* copy(const char* text) {
  char* c = strdup(text ? text : "");
  if (!c) OutOfMemory();
  return c;
}
char* copy(const std::string& text) { return copy(text.c_str()); }

// A text of the cluster object, null when it has none or it is empty.
char* cluster_text(void* cluster, int code) {
  // The text received belongs to this function: it is freed here when empty, otherwise handed to
  // the caller, who stores it in the record. A null cluster is answered before any query is made.
  char* text = nullptr;
  if (!cluster || vt_get_data(cluster, code, &text) != 0) return nullptr;
  if (text && !*text) {
    free(text);
    text = nullptr;
  }
  return text;
}

const char* schedd_state_text(int code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case kScheddDown: return "Down";
    default: return "Unknown";
  }
}

// Two codes count as enabled; a code that is none of the three known ones reads "Not Supported".
const char* smt_text(int code) {
  if (code == SMT_DISABLED) return "Disabled";
  if (code == SMT_ENABLED || code == SMT_ON) return "Enabled";
  return "Not Supported";
}

int least(int a, int b) { return a < b ? a : b; }

// The four class lines of a run policy (none: all empty).
void class_lines(VtRunpolicy* policy, bool runs_startd, const string& state, MACH_STATUS_LONG* r) {
  // Walks the classes twice, because the free starters depend on the starters in use over all
  // classes and must be known before any class's availability is worked out.
  std::string configured, available, draining, drained;
  if (policy) {
    // A limit of 0 where no startd runs brings each class count down to 0, which leaves the class
    // out of the configured line.
    const int limit = runs_startd ? INT_MAX : 0;
    // A negative maximum means no limit.
    const int starters = policy->_max_starters < 0 ? INT_MAX : policy->_max_starters;
    // Wider than int so that the sum over many classes cannot overflow.
    long long in_use = 0;
    ContextList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      in_use += rc->_starters_in_use;
      // The smallest of the three limits wins: 4 initiators on a machine with 2 starters give
      // "name(2) ".
      const int n = least(least(rc->_initiators, limit), starters);
      if (n != 0) configured += std::string(rc->_name.c_str()) + "(" + std::to_string(n) + ") ";
    }
    // Stays 0 in the states that accept no new work. Otherwise, with 8 starters of which 5 are in
    // use, 3 are left; more in use than the maximum also gives 0.
    int free_starters = 0;
    if (runs_startd && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush") {
      const long long left = starters - in_use;
      free_starters = left > 0 ? static_cast<int>(left) : 0;
    }
    // A null cursor starts the list again from its first class.
    cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      const bool drain = (rc->_drain & VtRunclass::DRAIN_CLASS) != 0;
      if (!drain) {
        const long long room = static_cast<long long>(rc->_initiators) - rc->_starters_in_use;
        // Each class is measured against the whole free pool, so the counts are not shares of it:
        // with 2 free starters, two classes with room for 3 each both show 2. A class using more
        // than its initiators has no room and is left out.
        const int n = least(free_starters, room > 0 ? static_cast<int>(room) : 0);
        if (n != 0) available += std::string(rc->_name.c_str()) + "(" + std::to_string(n) + ") ";
      } else if (state != "Down") {
        (rc->_starters_in_use != 0 ? draining : drained) += std::string(rc->_name.c_str()) + " ";
      }
    }
  }
  // Stored even when empty, so without a policy the four fields are empty strings, not null.
  r->configured_classes = copy(configured);
  r->available_classes = copy(available);
  r->draining_classes = copy(draining);
  r->drained_classes = copy(drained);
}

std::string kb(int64_t v) { return std::to_string(v) + " kb"; }
std::string mb(int64_t v) { return std::to_string(v) + " mb"; }
std::string bytes(int64_t v) {
  std::string out;
  return AbbreviatedByteFormat2(out, v);
}
// Fields such as suspend, cont, vacate and kill are never filled here and stay null, which %s must
// not receive.
const char* shown(const char* text) { return text ? text : ""; }

}  // namespace

// Lists the text fields of the record by hand. A new heap text must be added to the array, or the
// reset below would drop its pointer without freeing it.
void FreeMachStatusLong(MACH_STATUS_LONG* r) {
  char** texts[] = {&r->name, &r->state, &r->opsys, &r->arch, &r->machine, &r->start, &r->suspend, &r->cont,
                    &r->vacate, &r->kill, &r->machine_mode, &r->machprio, &r->sysprio, &r->configured_classes,
                    &r->available_classes, &r->draining_classes, &r->drained_classes, &r->pool,
                    &r->fabric_connectivity, &r->adapter, &r->feature, &r->consumable_resources, &r->mcms,
                    &r->rset_support_type, &r->subnet, &r->schedd_state, &r->running_steps, &r->reservations,
                    &r->smt, &r->provision_node};
  // Null entries are fine for free, and the reset that follows lets the same record be freed or
  // filled again.
  for (char** t : texts) free(*t);
  *r = MACH_STATUS_LONG{};
}

// Fills r from m, which must not be null; cluster may be null and then leaves the two priority
// expressions null. The caller releases the record with FreeMachStatusLong. Fields not assigned
// here keep the values of the reset on entry.
void CreateMachStatusLong(VtMachine* m, MACH_STATUS_LONG* r, string clusterName, void* cluster) {
  (void)clusterName;
  // Releases the texts of an earlier machine, so one record can serve for several machines in
  // turn.
  FreeMachStatusLong(r);
  const string& startd_state = m->startd_state();
  r->name = copy(m->name().c_str());
  r->machine = copy(m->name().c_str());
  r->arch = copy(m->architecture().c_str());
  r->opsys = copy(m->opsys().c_str());
  r->running_tasks = m->startd_running();
  // Any startd state other than "Down" counts as available, including a drained one.
  r->startd_avail = startd_state == "Down" ? 0 : 1;
  // The startd's single "Drain" state is split by running_tasks, which therefore has to be set
  // first: 2 tasks left read "Draining", none "Drained".
  if (startd_state == "Drain")
    r->state = copy(r->running_tasks != 0 ? "Draining" : "Drained");
  else
    r->state = copy(startd_state.c_str());
  r->schedd_avail = m->schedd_state() == kScheddDown ? 0 : 1;
  r->schedd_state = copy(schedd_state_text(m->schedd_state()));

  // The run policy the startd reported: START, the machine mode and the starters. No startd
  // reports SUSPEND, CONTINUE, VACATE, KILL or prestarted starters.
  VtRunpolicy* policy = m->runpolicy();
  // Without a policy, or with an empty expression, start and machine_mode stay null and print as
  // blank values.
  if (policy) {
    if (!policy->_start_expr.empty()) r->start = copy(policy->_start_expr.c_str());
    if (!policy->_machine_mode.empty()) r->machine_mode = copy(policy->_machine_mode.c_str());
    r->max_starters = policy->_max_starters;
    // A negative value becomes INT_MAX, in line with how class_lines reads a negative
    // _max_starters.
    r->max_dstg_starters = policy->_max_dstg_starters < 0 ? INT_MAX : policy->_max_dstg_starters;
  }
  r->machprio = cluster_text(cluster, VT_CLUSTER_MACHPRIO_TEXT);
  r->sysprio = cluster_text(cluster, VT_CLUSTER_SYSPRIO_TEXT);

  r->virtual_memory = m->get_swap_space();
  r->entered_current_state = m->startd_enteredstate();
  r->disk = m->disk();
  // Capped at 9999, so longer idle times all show that number.
  r->keyboard_idle = m->keyboard_idle() > 9999 ? 9999 : m->keyboard_idle();
  r->tmp = m->tmp();
  r->load_average = m->load_average() < 0.0 ? 0.0 : m->load_average();
  r->free_real_memory = m->free_real_memory();
  r->pages_freed = m->pages_freed();
  r->pages_scanned = m->pages_scanned();
  r->pages_paged_in = m->pages_paged_in();
  r->pages_paged_out = m->pages_paged_out();
  r->large_page_size = m->get_large_page_size();
  r->large_page_count = 0;   // no startd reports it
  r->free_large_page_count = m->large_page_free();
  r->total_memory = m->real_memory();
  r->memory = m->real_memory();

  const bool runs_startd = m->queryFacts().startd_runs_here != 0;
  // Passes the raw startd state, not r->state: class_lines compares with "Drain", while r->state
  // may already read "Draining" or "Drained".
  class_lines(policy, runs_startd, startd_state, r);

  r->pool = copy("");
  std::string features;
  // Each feature is followed by a blank, so a filled list ends in one.
  for (int i = 0; i < m->features().size(); ++i) features += std::string(m->features()[i].c_str()) + " ";
  r->feature = copy(features);

  string connectivity;
  MachineConnectivityInfo(m, connectivity);
  r->fabric_connectivity = copy(connectivity.c_str());
  SimpleVector<string> adapters(0, 5);
  for (int i = 0; i < m->adapterCount(); ++i) {
    // Slots may be null and are skipped.
    if (!m->adapter(i)) continue;
    string text;
    m->adapter(i)->format(text, 0);
    // Adapters that format to the same text are shown once, in the place of the first.
    if (!adapters.find(text)) adapters.insert(text);
  }
  // The record takes over the returned string, as it does those for consumable_resources and mcms
  // below, and frees it later.
  r->adapter = VectorStringToChar3(&adapters, 1);

  r->consumable_resources = MachineConsumableResources(m, schedule_by_resources_list, 2048);
  r->rset_support_type = copy(enum_to_string(static_cast<RSetSupportType>(m->rset_support_type())));
  r->mcms = MachineMcmText(m, 22, 1);

  // A startd that is Down leaves no configuration time, so the stamp is 0.
  r->config_time_stamp = r->startd_avail ? m->startd_configtime() : 0;
  r->cpus = m->cpus();
  r->speed = 0.0;   // no startd reports it
  r->subnet = copy("");
  r->master_mach_priority = m->master_node_exclusive() ? 1.0 : 0.0;
  r->custom_metric = m->custom_metric();

  // Of the schedd's steps the central manager counts the total alone.
  r->total_jobs = m->queryFacts().schedd_total_steps;
  r->time_stamp = m->lastUpdate();
  r->running_steps = copy("");
  std::string reservations;
  const SimpleVector<string>& ids = m->get_reservation_list();
  // The blank goes before each id but the first, so unlike the features this list has no trailing
  // blank.
  for (int i = 0; i < ids.size(); ++i) reservations += (i ? " " : "") + std::string(ids[i].c_str());
  r->reservations = copy(reservations);
  r->reservation_permitted = 0;
  r->smt = copy(smt_text(m->smt_state()));
  r->provision_node = copy("NONE");
}

// Prints r without changing or freeing it. A null r prints just a ruler line, which a caller can
// use to set machines apart.
void DisplayLongFormat(MACH_STATUS_LONG* r) {
  if (!r) {
    dprintfx(0x83, 15, 74, "===============================================================================\n");
    return;
  }
  // Negative sizes and counts are taken as 0, so the two products below cannot be negative.
  const int64_t page = r->large_page_size > 0 ? r->large_page_size : 0;
  const int64_t pages = r->large_page_count > 0 ? r->large_page_count : 0;
  const int64_t free_pages = r->free_large_page_count > 0 ? r->free_large_page_count : 0;
  dprintfx(0x83, 15, 8, "Name                = %1$s\n", shown(r->name));
  dprintfx(0x83, 15, 9, "Machine             = %1$s\n", shown(r->machine));
  dprintfx(0x83, 15, 10, "Arch                = %1$s\n", shown(r->arch));
  dprintfx(0x83, 15, 11, "OpSys               = %1$s\n", shown(r->opsys));
  dprintfx(0x83, 15, 12, "SYSPRIO             = %1$s\n", shown(r->sysprio));
  dprintfx(0x83, 15, 13, "MACHPRIO            = %1$s\n", shown(r->machprio));
  // The temporary string made by kb lives until the whole call ends, so its c_str() stays valid
  // while printing; the mb and bytes calls rely on the same rule.
  dprintfx(0x83, 15, 116, "VirtualMemory       = %1$s\n", kb(r->virtual_memory < 0 ? 0 : r->virtual_memory).c_str());
  dprintfx(0x83, 15, 117, "Disk                = %1$s\n", kb(r->disk).c_str());
  dprintfx(0x83, 15, 16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
  dprintfx(0x83, 15, 118, "Tmp                 = %1$s\n", kb(r->tmp).c_str());
  dprintfx(0x83, 15, 18, "LoadAvg             = %1$f\n", r->load_average);
  dprintfx(0x83, 15, 19, "ConfiguredClasses   = %1$s\n", shown(r->configured_classes));
  dprintfx(0x83, 15, 20, "AvailableClasses    = %1$s\n", shown(r->available_classes));
  dprintfx(0x83, 15, 21, "DrainingClasses     = %1$s\n", shown(r->draining_classes));
  dprintfx(0x83, 15, 22, "DrainedClasses      = %1$s\n", shown(r->drained_classes));
  dprintfx(0x83, 15, 23, "Pool                = %1$s\n", shown(r->pool));
  dprintfx(0x83, 15, 92, "FabricConnectivity  = %1$s\n", shown(r->fabric_connectivity));
  dprintfx(0x83, 15, 24, "Adapter             = %1$s\n", shown(r->adapter));
  dprintfx(0x83, 15, 25, "Feature             = %1$s\n", shown(r->feature));
  dprintfx(0x83, 15, 26, "Max_Starters        = %1$d\n", r->max_starters);
  dprintfx(0x83, 15, 245, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
  dprintfx(0x83, 15, 131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
  dprintfx(0x83, 15, 130, "Total Memory        = %1$s\n", mb(r->total_memory < 0 ? 0 : r->total_memory).c_str());
  dprintfx(0x83, 15, 119, "Memory              = %1$s\n", mb(r->memory < 0 ? 0 : r->memory).c_str());
  dprintfx(0x83, 15, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory).c_str());
  // A page size of 0 or less prints as undefined, while the two memory lines after it still print
  // an amount, worked out with a page size of 0.
  dprintfx(0x83, 15, 127, "LargePageSize       = %1$s\n",
           r->large_page_size <= 0 ? "undefined" : bytes(r->large_page_size).c_str());
  dprintfx(0x83, 15, 128, "LargePageMemory     = %1$s\n", bytes(pages * page).c_str());
  dprintfx(0x83, 15, 129, "FreeLargePageMemory = %1$s\n", bytes(free_pages * page).c_str());
  // The casts make the arguments match %lld whatever integer type the fields have.
  dprintfx(0x83, 15, 121, "PagesFreed          = %1$lld\n", static_cast<long long>(r->pages_freed));
  dprintfx(0x83, 15, 122, "PagesScanned        = %1$lld\n", static_cast<long long>(r->pages_scanned));
  dprintfx(0x83, 15, 123, "PagesPagedIn        = %1$lld\n", static_cast<long long>(r->pages_paged_in));
  dprintfx(0x83, 15, 124, "PagesPagedOut       = %1$lld\n", static_cast<long long>(r->pages_paged_out));
  dprintfx(0x83, 15, 98, "ConsumableResources = %1$s\n", shown(r->consumable_resources));
  dprintfx(0x83, 15, 28, "ConfigTimeStamp     = %1$s\n", NLS_Time_r(r->config_time_stamp).c_str());
  dprintfx(0x83, 15, 29, "Cpus                = %1$d\n", r->cpus);
  dprintfx(3, "RSetSupportType     = %s\n", shown(r->rset_support_type));
  // The Mcms line appears for this one support type. The null test has to come first because
  // strcmp may not be given null.
  if (r->rset_support_type && strcmp(r->rset_support_type, "RSET_MCM_AFFINITY") == 0) {
    dprintfx(3, "Mcms                = ");
    dprintfx(3, "%s\n", shown(r->mcms));
  }
  dprintfx(0x83, 15, 30, "Speed               = %1$f\n", r->speed);
  dprintfx(0x83, 15, 31, "Subnet              = %1$s\n", shown(r->subnet));
  dprintfx(0x83, 15, 32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
  dprintfx(0x83, 15, 33, "CustomMetric        = %1$d\n", r->custom_metric);
  dprintfx(0x83, 15, 34, "StartdAvail         = %1$d\n", r->startd_avail);
  dprintfx(0x83, 15, 35, "State               = %1$s\n", shown(r->state));
  dprintfx(0x83, 15, 36, "EnteredCurrentState = %1$s\n", NLS_Time_r(r->entered_current_state).c_str());
  dprintfx(0x83, 15, 37, "START               = %1$s\n", shown(r->start));
  dprintfx(0x83, 15, 38, "SUSPEND             = %1$s\n", shown(r->suspend));
  dprintfx(0x83, 15, 39, "CONTINUE            = %1$s\n", shown(r->cont));
  dprintfx(0x83, 15, 40, "VACATE              = %1$s\n", shown(r->vacate));
  dprintfx(0x83, 15, 41, "KILL                = %1$s\n", shown(r->kill));
  dprintfx(0x83, 15, 82, "Machine Mode        = %1$s\n", shown(r->machine_mode));
  dprintfx(0x83, 15, 231, "Running Tasks       = %1$d\n", r->running_tasks);
  dprintfx(0x83, 15, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
  dprintfx(0x83, 15, 44, "ScheddState         = %1$s\n", shown(r->schedd_state));
  dprintfx(0x83, 15, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
  dprintfx(0x83, 15, 46, "Pending             = %1$d\n", r->schedd_pending);
  dprintfx(0x83, 15, 47, "Starting            = %1$d\n", r->schedd_starting);
  dprintfx(0x83, 15, 48, "Idle                = %1$d\n", r->schedd_idle);
  dprintfx(0x83, 15, 49, "Unexpanded          = %1$d\n", r->schedd_unexpanded);
  dprintfx(0x83, 15, 50, "Held                = %1$d\n", r->schedd_held);
  dprintfx(0x83, 15, 51, "Removed             = %1$d\n", r->schedd_removed);
  dprintfx(0x83, 15, 52, "RemovedPending      = %1$d\n", r->schedd_removed_pending);
  dprintfx(0x83, 15, 53, "Completed           = %1$d\n", r->schedd_completed);
  dprintfx(0x83, 15, 54, "TotalJobs           = %1$d\n", r->total_jobs);
  dprintfx(0x83, 15, 132, "Running Steps       = %1$s\n", shown(r->running_steps));
  // This label fills the whole 20-character column, so no blank stands before the equals sign and
  // the values stay aligned.
  dprintfx(0x83, 15, 133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
  dprintfx(0x83, 15, 134, "Reservations        = %1$s\n", shown(r->reservations));
  dprintfx(0x83, 15, 211, "SMT                 = %1$s\n", shown(r->smt));
  dprintfx(0x83, 15, 253, "ProvisionNode       = %1$s\n", shown(r->provision_node));
  dprintfx(0x83, 15, 55, "TimeStamp           = %1$s\n", NLS_Time_r(r->time_stamp).c_str());
}
