// vtq: lists the jobs and steps of the queue (the central manager's view, each schedd's with
// -x, the startds' workload figures with -w) and, with -s, says why named steps wait: the
// central manager's view of each, then machine by machine.
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "client/CmFile.h"
#include "client/VtQueryJobs.h"
#include "client/VtQueryMachines.h"
#include "commands/CommandFrame.h"
#include "commands/Vtq_cmd_analysis.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_display.h"
#include "commands/Vtq_cmd_help.h"
#include "commands/Vtq_cmd_long.h"
#include "commands/Vtq_cmd_machines.h"
#include "commands/Vtq_cmd_negotiator.h"
#include "commands/Vtq_cmd_options.h"
#include "commands/Vtq_cmd_schedd.h"
#include "commands/Vtq_cmd_status.h"
#include "commands/Vtq_cmd_zorm.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/PrinterToFile.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"
#include "util/Vector.h"

namespace {

const char* const kName = "vtq";
const char* const kNegotiator = "Vantrel_negotiator";

// The command's set-up (read once, before the options).
struct Setup {
  std::string log_dir;
  std::string active_cm;        // the central manager now: its record file, else the first configured
  std::string local_cluster;    // the local multicluster record's name; empty: none
  bool scheduler_is_api = false;
};
Setup setup;

PrinterToFile* null_printer = nullptr;   // schedd questions print nothing
CommandContext* context = nullptr;

void setup_process() {
  ConfigReadGuard g("void setup_process()");
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = VtConfig::this_cluster;
  if (!trees || !cluster) return;
  setup.log_dir = cluster->log_directory();
  if (char* rec = ReadCmRec(setup.log_dir.empty() ? nullptr : setup.log_dir.c_str())) {
    setup.active_cm = rec;
    free(rec);
  }
  if (setup.active_cm.empty() && !trees->central_manager_list().empty())
    setup.active_cm = trees->central_manager_list()[0];
  setup.scheduler_is_api = cluster->scheduler_type() == VtCluster::API;
  // The local cluster's multicluster record (its multicluster stanza).
  if (VtMCluster* mc = cluster->getMCluster()) {
    setup.local_cluster = mc->name().c_str();
    if (cluster->scale_across() && (mc->flags() & CLUSTER_SCALE_ACROSS_MAIN)) query_main = 1;
    mc->rel_ref("VtCluster::getMCluster");
  }
}

void say_no_status() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// The other cluster a -X cycle asks (through VT_CLUSTER_LIST); empty: this one.
std::string remote_cluster;

void say_receive_failed(const std::string& host) {
  if (!remote_cluster.empty()) {
    dprintfx(0x83, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
             MyName, kNegotiator, remote_cluster.c_str());
    return;
  }
  dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, kNegotiator, host.c_str());
}

// The message of a list the query cannot carry (more names than a daemon takes).
void say_list_refused(int flag) {
  switch (flag) {
    case VtQueryJobs::QUERY_HOST:
      dprintfx(0x83, 14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n", MyName);
      break;
    case VtQueryJobs::QUERY_USER:
      dprintfx(0x83, 14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", MyName);
      break;
    case VtQueryJobs::QUERY_CLASS:
      dprintfx(0x83, 14, 326, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n", MyName);
      break;
    case VtQueryJobs::QUERY_RESERVATION:
      dprintfx(0x83, 14, 631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", MyName);
      break;
    default:
      dprintfx(0x83, 14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n", MyName);
  }
}

// One list of the request; a list the query refuses ends the command (nothing was sent).
void request(VtQueryJobs& q, int flag, const std::vector<std::string>& list, int options = 0) {
  if (q.setRequest(flag, list, options, 0) < 0) {
    say_list_refused(flag);
    fflush(stdout);
    exit(1);
  }
}

void request_named(VtQueryJobs& q, const VtqOptions& o, int options = 0) {
  if (!o.jobs.empty()) request(q, VtQueryJobs::QUERY_JOBS_LIST, o.jobs, options);
  if (!o.steps.empty()) request(q, VtQueryJobs::QUERY_STEPS_LIST, o.steps, options);
}

std::vector<Job*> answer_of(VtQueryJobs& q, Job* first) {
  std::vector<Job*> jobs;
  for (Job* j = first; j; j = q.nextObj()) jobs.push_back(j);
  return jobs;
}

// What -s without -l reads: the central manager's view (the step's state, flag word, limit
// marks, hold kind and preemptor, dependency, reservations, considered-at, top-dog mark and
// start, messages, preempt wait list; the owner) and the machine-by-machine analysis (the
// job type and kind, the executable's size, the sharing mode, the nodes and adapter
// requirements, the step variables the checks read).
std::vector<int32_t> analysis_fields() {
  std::vector<int32_t> codes = {
      VT_JOB_OWNER,          VT_JOB_TYPE,            VT_STEP_NUMBER,          VT_STEP_STATE,
      VT_STEP_JOB_TYPE,      VT_STEP_FLAGS,          VT_STEP_EXEC_SIZE,       VT_STEP_DEPENDENCY,
      VT_STEP_PREEMPTOR_ID,  VT_STEP_SHARING,        VT_STEP_PREEMPT_WAIT_LIST, VT_STEP_MESSAGES,
      VT_STEP_CONSIDERED_AT, VT_STEP_ESTIMATED_START, VT_STEP_TOP_DOG,        VT_STEP_HOLD_TYPE,
      VT_STEP_RESERVATION_ID, VT_STEP_REQUESTED_RES_ID, VT_STEP_QUERY_FLAGS,  VT_STEP_VARS,
      VT_STEP_NODES,         VT_STEP_ADAPTER_REQS};
  // The step variables' own fields, 23001 to 23058, all of them.
  for (int32_t c = VT_STEPVARS_GROUP; c <= VT_STEPVARS_KT_REQUIREMENTS; ++c) codes.push_back(c);
  return codes;
}

// ---- The central manager cycle: the standard, -l, -f, -r, -b and -p listings.
void cm_cycle(const VtqOptions& o) {
  VtQueryJobs q;
  if (!o.jobs.empty() || !o.steps.empty()) {
    request_named(q, o);
  } else if (o.given('R') || o.given('c') || o.given('u') || o.given('h')) {
    if (o.given('h')) request(q, VtQueryJobs::QUERY_HOST, o.hosts);
    if (o.given('u')) request(q, VtQueryJobs::QUERY_USER, o.users);
    if (o.given('c')) request(q, VtQueryJobs::QUERY_CLASS, o.classes);
    if (o.given('R')) request(q, VtQueryJobs::QUERY_RESERVATION, o.reservations);
  } else {
    q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
  }
  if (o.format == VTQ_FORMAT_STANDARD)
    for (int32_t code : vtq_standard_fields(o.mode)) q.fieldList().insert(code);
  int count = 0, error = 0;
  Job* first = q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, setup.active_cm.empty() ? nullptr : setup.active_cm.c_str(),
                         &count, &error);
  if (!first && error < 0 && error != VtQueryJobs::NOTHING_MATCHED) {
    say_receive_failed(q.host().empty() ? setup.active_cm : q.host());
    set_rc(1);
    return;
  }
  if (first && count > 0)
    DisplayJobInfo(answer_of(q, first), o.format, o.mode, o.query_all_jobs, o.categories);
  else
    say_no_status();
}

// ---- The schedd cycle (-x, -x -d).
void schedd_cycle(const VtqOptions& o) {
  std::vector<SCHEDD_RECORD> records;
  if (!o.jobs.empty() || !o.steps.empty()) {
    records = CreateScheddRecords(o.jobs, o.steps, {}, {});
  } else if (o.given('h')) {
    records = CreateScheddRecords({}, {}, o.hosts, {});
  } else {
    Vector<string> schedds(0, 5);
    if (getActiveScheddList(schedds) <= 0) {
      say_no_status();
      return;
    }
    VtqList hosts;
    for (int i = 0; i < schedds.size(); ++i) add_string_to_list(&hosts, schedds[i].c_str());
    records = CreateScheddRecords({}, {}, hosts, {});
  }
  for (const SCHEDD_RECORD& r : records) {
    VtQueryJobs q;
    if (!r.jobs.empty() || !r.steps.empty()) {
      if (!r.jobs.empty()) request(q, VtQueryJobs::QUERY_JOBS_LIST, r.jobs);
      if (!r.steps.empty()) request(q, VtQueryJobs::QUERY_STEPS_LIST, r.steps);
    } else if (o.given('u') || o.given('c') || o.given('R')) {
      if (o.given('u')) request(q, VtQueryJobs::QUERY_USER, o.users);
      if (o.given('c')) request(q, VtQueryJobs::QUERY_CLASS, o.classes);
      if (o.given('R')) request(q, VtQueryJobs::QUERY_RESERVATION, o.reservations);
    } else {
      q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
    }
    Printer::setDefPrinter(null_printer);
    int count = 0, error = 0;
    Job* first = q.getObjs(VtQueryJobs::VT_SCHEDD, r.host.c_str(), &count, &error);
    context->useOut();
    if (first && count > 0) DisplayJobInfo(answer_of(q, first), o.format, o.mode, o.query_all_jobs);
  }
  if (vtq_step_totals.total <= 0) {
    say_no_status();
  } else if (o.format != VTQ_FORMAT_JCF) {
    print_step_summary(vtq_step_totals, o.query_all_jobs);
  }
}

// ---- -s: the central manager's view of each named step, then machine by machine.

// The machine-by-machine data, filled once: one machine query, one whole-queue job query
// for the steps that hold machines and, when a step's binding or a machine's reservations
// are to be judged, the reservation query. False (after 2512-301 and exit code 1) when the
// machine or job query fails; a -h name that is no machine ends the command. A failed
// reservation query leaves no reservation records (2512-301 and exit code 1 for a receive
// error) and the analysis runs on.
struct AnalysisData {
  VtQueryMachines machines;
  VtQueryJobs queue;
  std::vector<VTQ_JOB*> running;
  bool ready = false;

  ~AnalysisData() {
    for (VTQ_JOB* j : running) {
      Free_VTQ_JOB(j);
      delete j;
    }
  }

  bool fill(const std::vector<std::string>& hosts, const std::vector<VTQ_STEP*>& steps) {
    const char* cm = setup.active_cm.empty() ? nullptr : setup.active_cm.c_str();
    machines.setRequest(1, nullptr, 0, 0);
    int count = 0, error = 0;
    std::vector<VtMachine*> list;
    for (VtMachine* m = machines.getObjs(VtQueryMachines::CENTRAL_MANAGER, cm, &count, &error); m;
         m = machines.nextObj())
      list.push_back(m);
    if (list.empty() && error < 0 && error != VtQueryMachines::VT_QUERY_NOTHING) {
      say_receive_failed(machines.centralManagerHost().empty() ? setup.active_cm : machines.centralManagerHost());
      set_rc(1);
      return false;
    }
    vtq_analysis_set_machines(list);
    // What the machine query carries beside the VtMachine's own fields.
    for (std::unique_ptr<VTQ_MACH_INFO>& rec : vtqa.cluster_all_machines) {
      if (!rec->machine) continue;
      const VtMachine::QueryFacts& f = rec->machine->queryFacts();
      if (f.startd_runs_here >= 0) rec->startd_runs_here = f.startd_runs_here;
      rec->running_steps = f.running_steps;
      rec->step_limit_applies = f.step_limit != 0;
      rec->reservations.clear();
      for (int i = 0; i < f.reservations.size(); ++i) rec->reservations.push_back(f.reservations[i].c_str());
    }
    const std::vector<std::string> unknown = vtq_analysis_set_host_list(hosts);
    if (!unknown.empty()) {
      for (const std::string& h : unknown)
        dprintfx(3, "%s: The host %s is not a machine of this cluster.\n", MyName, log_escaped(h).c_str());
      fflush(stdout);
      exit(1);
    }
    queue.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
    Job* first = queue.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, cm, &count, &error);
    if (!first && error < 0 && error != VtQueryJobs::NOTHING_MATCHED) {
      say_receive_failed(queue.host().empty() ? setup.active_cm : queue.host());
      set_rc(1);
      return false;
    }
    for (Job* j = first; j; j = queue.nextObj())
      if (VTQ_JOB* rec = Create_VTQ_JOB(j)) running.push_back(rec);
    vtq_analysis_set_active_steps(running);
    if (vtq_analysis_needs_reservations(steps)) GetAdvanceReservationInfo(cm, setup.active_cm);
    return ready = true;
  }
};

bool waiting(const VTQ_STEP* s) { return s && (s->state == VTQ_IDLE || s->state == VTQ_NOT_QUEUED); }

}  // namespace

// vtq -s: the named jobs and steps from the central manager (the class-limit mark made
// current), each step's view from there and, for a step of this cluster that is Idle or Not
// Queued, the machine-by-machine analysis under the same banner. In a -X cycle for another
// cluster (VT_CLUSTER_LIST set) the steps come from that cluster's central manager and a
// failure names the cluster (2512-304). The exit code.
int Process_VTQDS_Query(const VtqOptions& o, bool long_flag) {
  VtqdsSetting setting;
  setting.long_flag = long_flag;
  setting.scheduler_is_api = setup.scheduler_is_api;
  VtQueryJobs q;
  request_named(q, o, 1);   // option bit 0: the class-limit mark
  if (!long_flag)
    for (int32_t code : analysis_fields()) q.fieldList().insert(code);
  int count = 0, error = 0;
  Job* first = q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, setup.active_cm.empty() ? nullptr : setup.active_cm.c_str(),
                         &count, &error);
  if (!first || count <= 0) {
    if (error >= 0 || error == VtQueryJobs::NOTHING_MATCHED) {
      say_no_status();
      return 0;
    }
    say_receive_failed(q.host().empty() ? setup.active_cm : q.host());
    return 1;
  }
  std::vector<VTQ_JOB*> records;
  std::vector<VTQ_STEP*> waiting_steps;
  for (Job* j = first; j; j = q.nextObj())
    if (VTQ_JOB* rec = Create_VTQ_JOB(j)) {
      records.push_back(rec);
      for (VTQ_STEP* s : rec->steps)
        if (waiting(s)) waiting_steps.push_back(s);
    }
  // The machines are asked before anything is printed, so that a -h name that is no
  // machine is refused first. Another cluster's steps get the central manager's view
  // alone: the machine-by-machine checks judge by this cluster's configuration (its
  // classes, START_CLASS, limits and consumables), which is not that cluster's.
  AnalysisData data;
  if (remote_cluster.empty() && (!waiting_steps.empty() || o.given('h'))) data.fill(o.hosts, waiting_steps);
  for (VTQ_JOB* rec : records) {
    for (VTQ_STEP* s : rec->steps) {
      if (!s) break;
      Process_VTQDS_Step(s, setting);
      if (waiting(s) && data.ready) {
        vtqa.evaluation_banner_out = true;
        vtq_analyse_step(s);
      }
    }
    Free_VTQ_JOB(rec);
    delete rec;
  }
  vtqa.reservations.clear();   // their references go before the process's own objects
  return get_rc();
}

namespace {

// One cycle of the mode the options chose.
void query_cycle(const VtqOptions& o) {
  init_default_disp_recs();
  first_trip = 1;
  switch (o.mode) {
    case VTQ_MODE_SCHEDD:
      schedd_cycle(o);
      break;
    default:
      cm_cycle(o);
  }
  free_query_status_lines();
}

// The workload cycle's job query: the named steps and jobs, else the whole queue.
int workload(const VtqOptions& o) {
  VtQueryJobs q;
  return vtq_workload_cycle(o, [&](std::vector<Job*>& jobs) {
    if (!o.steps.empty()) request(q, VtQueryJobs::QUERY_STEPS_LIST, o.steps);
    if (!o.jobs.empty()) request(q, VtQueryJobs::QUERY_JOBS_LIST, o.jobs);
    if (o.jobs.empty() && o.steps.empty()) q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
    int count = 0, error = 0;
    Job* first = q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, setup.active_cm.empty() ? nullptr : setup.active_cm.c_str(),
                           &count, &error);
    if (!first && error < 0 && error != VtQueryJobs::NOTHING_MATCHED) {
      say_receive_failed(q.host().empty() ? setup.active_cm : q.host());
      set_rc(1);
      return -1;
    }
    jobs = answer_of(q, first);
    return 0;
  });
}

// -X: one cycle per cluster under its banner. Another cluster's central manager is asked
// through VT_CLUSTER_LIST (the core library's road through the schedds) as the requester
// this command proves there: its listings, or with -s the central manager's view of the
// named steps. (-x and -w are refused with -X before any cycle.)
void cluster_cycles(VtqOptions& o) {
  for (int i = 0; i < o.clusters.size(); ++i) {
    const std::string name = o.clusters[i].c_str();
    if (i > 0) dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 135, "===== Cluster %1$s =====\n\n", name.c_str());
    if (name != setup.local_cluster) {
      if (setup.local_cluster.empty()) {
        dprintfx(0x83, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                 MyName, kNegotiator, name.c_str());
        set_rc(1);
        continue;
      }
      const std::string cm = setup.active_cm;
      setup.active_cm.clear();
      remote_cluster = name;
      setenv("VT_CLUSTER_LIST", name.c_str(), 1);
      if (o.given('s')) {
        if (const int rc = Process_VTQDS_Query(o, o.given('l'))) set_rc(rc);
      } else {
        query_cycle(o);
      }
      setenv("VT_CLUSTER_LIST", "", 1);
      remote_cluster.clear();
      setup.active_cm = cm;
      continue;
    }
    if (o.given('s')) {
      const int rc = Process_VTQDS_Query(o, o.given('l'));
      if (rc) set_rc(rc);
      continue;
    }
    query_cycle(o);
  }
}

int run(CommandContext& ctx) {
  context = &ctx;
  null_printer = new PrinterToFile("/dev/null", "a");
  null_printer->get_ref();
  setup_process();
  VtqSetting setting;
  {
    ConfigReadGuard g("int run(CommandContext&)");
    setting.cluster = VtConfig::this_cluster;
  }
  setting.multicluster = !setup.local_cluster.empty();
  VtqOptions o;
  const int rc = vtq_read_options(ctx.argc(), ctx.argv(), setting, o);
  if (rc != -1) return rc;
  W_option = o.wide ? 1 : 0;
  Cmd_Debug = o.debug ? 1 : 0;
  if (o.analyse) return Process_VTQDS_Query(o, o.given('l'));
  schedd_query = o.schedd_query ? 1 : 0;
  if (o.mode == VTQ_MODE_WORKLOAD) return workload(o);
  if (o.clusters_given)
    cluster_cycles(o);
  else
    query_cycle(o);
  return get_rc();
}

const CommandSpec kSpec = {
    kName,
    true,    // arguments outside ASCII refused
    false,   // standard output is the default printer
    false,   // vtq makes its own "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_HV,
    CommandSpec::START_API_PROCESS,
    CommandSpec::CONFIG_GO_ON,
    0,
    0, 0, nullptr,
    0, 0, nullptr,
    &vtq_usage, &vtq_extended_usage,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
