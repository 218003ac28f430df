/*
 * Asks the startd of a machine for the resource figures of a step and prints the answer under the
 * host's name. A cycle first checks that enforcement is on, then either queries one named host or
 * walks the running steps of a job query over their machines. Both ways share the small printing
 * functions, and a failed query sets the process exit code, which the cycle returns at its end.
 */
#include "commands/Vtq_cmd_zorm.h"

#include "client/CmFile.h"
#include "client/VtQueryZormStat.h"
#include "commands/Vtq_cmd_options.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const STARTD_NAME = "Vantrel_startd";

void no_job_status() {
  dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

// Prints the name as it is given, so callers pass it through log_escaped first.
void host_heading(const std::string& host) {
  dprintfx(0x83, 14, 408, "%1$s", host.c_str());
  dprintfx(3, "%s", ":\n");
}

void not_enforced(const std::string& host) {
  host_heading(host);
  dprintfx(0x83, 14, 442, "\tConsumable Resources are not being enforced.\n");
}

void not_running(const std::string& host, const std::string& step) {
  host_heading(host);
  dprintfx(0x83, 14, 443, "\tStep %1$s is not currently running.\n", step.c_str());
}

void cannot_receive(const std::string& host) {
  dprintfx(0x83, 15, 112,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
           "%3$s.\n",
           MyName, STARTD_NAME, host.c_str());
  // The exit code carries the failure past callers that ignore return values, as the walk over
  // machines does.
  set_rc(1);
}

void step_banner(const std::string& step) {
  dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", step.c_str());
}

// Asks the startd of host for the step requested of q and prints what it says. The step
// that does not run there is told as such (it may have ended since the job query).
void show_machine(VtQueryZormStat& q, const std::string& host, const std::string& step) {
  int count = 0, error = 0;
  ZormStat* stat = q.getObjs(VtQueryZormStat::STARTD, host.c_str(), &count, &error);
  // Figures are shown only with both a record and OK; whatever the two named answers below do not
  // cover ends as a receive error.
  if (stat && error == VtQueryZormStat::OK)
    DisplayZormStatInfo(host.c_str(), stat);
  else if (error == VtQueryZormStat::NOT_ENFORCED)
    not_enforced(log_escaped(host));
  else if (error == VtQueryZormStat::NOT_RUNNING)
    not_running(log_escaped(host), step);
  else
    cannot_receive(log_escaped(host));
  // The same query object serves the next machine, so its answer is released only after printing.
  q.freeObjs();
}

}  // namespace

int DisplayZormStatInfo(const char* host, const ZormStat* s) {
  if (!s) return -1;
  host_heading(log_escaped(host ? host : ""));
  dprintfx(0x83, 14, 445, "\tResource: CPU\n");
  // Each cast matches its format: int for %d and long long for %lld, whatever type the record
  // uses.
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", static_cast<int>(s->cpu_snapshot));
  dprintfx(0x83, 14, 447, "\t\ttotal: %1$lld\n", static_cast<long long>(s->cpu_total));
  dprintfx(0x83, 14, 448, "\tResource: Real Memory\n");
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", static_cast<int>(s->real_memory_snapshot));
  dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
           static_cast<long long>(s->real_memory_high_water));
  dprintfx(0x83, 14, 802, "\tResource: Virtual Memory\n");
  dprintfx(0x83, 14, 803, "\t\tsnapshot: %1$lld\n",
           static_cast<long long>(s->virtual_memory_snapshot));
  dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
           static_cast<long long>(s->virtual_memory_high_water));
  dprintfx(0x83, 14, 805, "\tResource: Large Page Memory\n");
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", static_cast<int>(s->large_page_snapshot));
  return 0;
}

int ProcessZormStat(const std::vector<std::string>& hosts, const std::vector<std::string>& steps) {
  // With nothing to ask, -1 comes back without a message or a change of the exit code.
  if (hosts.empty() || steps.empty()) return -1;
  const std::string host = log_escaped(hosts[0]);
  const std::string step = log_escaped(steps[0]);
  VtQueryZormStat q;
  // The request takes a list of writable strings ended by a null pointer, so the id is copied into
  // a local that lives through the query.
  std::string id = steps[0];
  char* list[] = {id.data(), nullptr};
  q.setRequest(VtQueryZormStat::QUERY_STEP, list, 0, 0);
  int count = 0, error = 0;
  ZormStat* stat = q.getObjs(VtQueryZormStat::STARTD, hosts[0].c_str(), &count, &error);
  if (error == VtQueryZormStat::NOT_ENFORCED) {
    not_enforced(host);
    return 0;
  }
  if (error == VtQueryZormStat::NOT_RUNNING) {
    not_running(host, step);
    return 0;
  }
  if (stat && error == VtQueryZormStat::OK) {
    // The banner is printed here only when figures follow; the walk over jobs prints it before
    // asking any machine.
    step_banner(step);
    DisplayZormStatInfo(hosts[0].c_str(), stat);
    return 0;
  }
  cannot_receive(host);
  return -1;
}

int ProcessJobsForZormStat(const std::vector<Job*>& jobs) {
  VtQueryZormStat q;
  bool seen = false;
  for (Job* job : jobs) {
    if (!job) continue;
    JobStepList::cursor_t sc = nullptr;
    for (Step* s = job->getFirstStep(sc); s; s = job->getNextStep(sc)) {
      // Only running steps are asked about, and only they set seen.
      if (s->state() != Step::RUNNING) continue;
      std::string id = s->id().c_str();
      const std::string shown = log_escaped(id);
      step_banner(shown);
      char* list[] = {id.data(), nullptr};
      // An id the query cannot carry fails each machine's query below.
      q.setRequest(VtQueryZormStat::QUERY_STEP, list, 0, 0);
      Step::machine_list_t::cursor_t mc = nullptr;
      while (Step::machine_list_t::AttributedAssociation* a = s->machineList().list().next(mc)) {
        if (!a->object) continue;
        show_machine(q, a->object->name().c_str(), shown);
      }
      // Set even when no machine answered, so a failed query is not followed by the message that
      // there is no job status.
      seen = true;
    }
  }
  if (!seen) no_job_status();
  return 0;
}

bool vtq_consumables_enforced() {
  // The guard is held while this_cluster is tested and read, so both see the same configuration;
  // without a cluster the answer is false.
  ConfigReadGuard g("bool vtq_consumables_enforced()");
  return VtConfig::this_cluster && VtConfig::this_cluster->zorm();
}

int vtq_workload_cycle(const VtqOptions& o,
                       const std::function<int(std::vector<Job*>& jobs)>& ask_jobs) {
  if (!vtq_consumables_enforced()) {
    dprintfx(3, "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
    return get_rc();
  }
  // A host list takes this path only together with a job or step; hosts alone go on to the job
  // query.
  if ((!o.jobs.empty() || !o.steps.empty()) && !o.hosts.empty()) {
    if (!o.steps.empty()) ProcessZormStat(o.hosts, o.steps);
    return get_rc();
  }
  std::vector<Job*> jobs;
  // A negative result skips the walk, which would otherwise report an empty queue after a failed
  // query.
  if (ask_jobs(jobs) >= 0) ProcessJobsForZormStat(jobs);
  return get_rc();
}
