/*
 * Answers two orders of the central manager by sending schedd resets to other clusters' central
 * managers. Each command checks its sender, reads and bounds the record, answers 1 and only then
 * does the work. A refetch starts from a cluster and looks up its jobs; a cluster-down notice
 * starts from steps and looks up the other clusters of their jobs. Both share the registry of jobs
 * noted per cluster: a job is added there first, and the registry's reply decides whether a reset
 * is queued. If queueing fails, the registry gives back the waiting jobs, which are then reported
 * as unreachable.
 */
#include "peers/schedd/ScheddRefetch.h"

#include <algorithm>
#include <map>
#include <set>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"
#include "util/Vector.h"

using ScheddCommands::answer_int;
using ScheddCommands::from_central_manager;
using ScheddCommands::route_text;
using ScheddScaleAcross::Registry;

namespace {

// Bytes 0x21 to 0x7e pass; a blank, a control character, DEL or a byte from 0x80 up refuses the
// name. Without blanks, the names stay distinct in the blank-separated list that the refetch logs.
bool cluster_name(const std::string& n) {
  if (n.empty() || n.size() > ScheddScaleAcross::MAX_CLUSTER_NAME) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// The first step of the held job when it is a scale-across step: its id, else empty.
std::string scale_across_first_step(const std::string& job) {
  // Empty also when there is no schedd or the job is not held, so callers use the result as the
  // test for "still held here" as well. The id is copied inside the callback, and no Step pointer
  // leaves it.
  Schedd* sd = Schedd::theSchedd;
  std::string id;
  if (!sd) return id;
  sd->withHeldJob(job, [&](Job& j) {
    JobStepList::cursor_t cur = nullptr;
    Step* s = j.getFirstStep(cur);
    if (s && (s->stepVars().flags() & StepVars::SCALE_ACROSS)) id = s->id().c_str();
  });
  return id;
}

// The reset (180) to the cluster's central manager; when it cannot be queued, each job that
// waited for it is reported to this cluster's central manager (183, unreachable) and is no
// longer meant for the cluster.
void queue_reset(const std::string& cluster, const char* why) {
  static const char* const who = "void ScheddRefetch::queue_reset(const std::string&, const char*)";
  {
    // The guard ends with this block, so the lookup of the cluster and the queueing below run
    // without this configuration lock.
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) VtMCluster::setCentralManagerPort(VtConfig::this_cluster->negotiator_stream_port());
  }
  dprintfx(D_ALWAYS, "%s: schedd reset (180) queued to the central manager of cluster %s.\n", why, cluster.c_str());
  VtMCluster* c = VtMCluster::find(string(cluster.c_str()));
  auto* tx = new RemoteScheddResetOutbound(cluster);
  // Keeps tx alive through the queueing attempt, and is the reference whose release frees it when
  // no cluster was found to take it.
  tx->get_ref(who);
  if (!c || !c->forceQueueCM(tx)) {
    Schedd* sd = Schedd::theSchedd;
    // An unknown cluster and a refused queueing end here alike. The jobs come from the registry,
    // so callers must have added them before they call this function.
    for (const std::string& job : Registry::instance().resetFailed(cluster)) {
      const std::string step = scale_across_first_step(job);
      // A job that is gone by now has no step to report.
      if (step.empty() || !sd) continue;
      dprintfx(D_ALWAYS, "%s: job %s cannot be passed to cluster %s again; reported to the central manager.\n", why,
               job.c_str(), cluster.c_str());
      sd->queueNegotiator(new DistributeFailOutbound(step, ScheddScaleAcross::FAIL_UNREACHABLE, cluster));
    }
  }
  tx->rel_ref(who);
  if (c) c->rel_ref(who);
}

// The names of the other clusters of this cluster's configuration.
std::vector<std::string> other_clusters() {
  static const char* const who = "std::vector<std::string> other_clusters()";
  std::vector<std::string> out;
  ConfigReadGuard g(who);
  VtMCluster* own = VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr;
  if (!own) return out;
  for (VtMCluster* c : own->clusters()) {
    if (c != own) out.push_back(c->name().c_str());
    // Each entry of the list carries a reference, the own cluster's too, so this runs for skipped
    // entries as well; the one from getMCluster is released separately below.
    c->rel_ref("VtMCluster::clusters");
  }
  own->rel_ref("VtCluster::getMCluster");
  return out;
}

}  // namespace

namespace ScheddRefetch {

void fill(CommandTable& t) {
  t.set(REFETCH_JOBS, "RefetchJobs", CommandDriver<RefetchJobsInboundCommand>::run);
  t.set(CLUSTER_DOWN, "ClusterDown", CommandDriver<ClusterDownInboundCommand>::run);
}

int readRefetch(VtStream& s, std::vector<std::string>& clusters, std::string& why) {
  clusters.clear();
  int32_t flag = 0;
  // A flag of 2 gets the same reason as a flag that is not there.
  if (!s.route(flag) || (flag != 0 && flag != 1)) {
    why = "its flag cannot be read";
    return 0;
  }
  // With 0 no names follow, and the empty list is a valid order.
  if (!flag) return 1;
  Vector<string> names(0, 5);
  if (!names.route(s)) {
    why = "its cluster names cannot be read";
    return 0;
  }
  if (names.size() > MAX_NAMES) {
    why = "it names more than " + std::to_string(MAX_NAMES) + " clusters";
    return 0;
  }
  for (int i = 0; i < names.size(); ++i) {
    const std::string n = names[i].c_str();
    if (!cluster_name(n)) {
      why = "it names a cluster \"" + log_escaped(n) + "\" that is no cluster name";
      // Drops the good names collected before the bad one, so a refused order leaves no partial
      // list.
      clusters.clear();
      return 0;
    }
    // Duplicates go, the first place counts: east, west, east becomes east, west, and east is
    // refetched once.
    if (std::find(clusters.begin(), clusters.end(), n) == clusters.end()) clusters.push_back(n);
  }
  return 1;
}

// Checks only the length of the ids (1 to MAX_STEP_ID bytes) and keeps duplicates; whether an id
// names a held step is settled later, in clusterDown. On any failure both outputs are empty.
int readClusterDown(VtStream& s, std::string& cluster, std::vector<std::string>& steps, std::string& why) {
  cluster.clear();
  steps.clear();
  if (!route_text(s, cluster) || !cluster_name(cluster)) {
    why = "the cluster name cannot be read";
    cluster.clear();
    return 0;
  }
  Vector<string> ids(0, 5);
  if (!ids.route(s)) {
    why = "the step ids cannot be read";
    cluster.clear();
    return 0;
  }
  if (ids.size() > MAX_STEPS) {
    why = "it names more than " + std::to_string(MAX_STEPS) + " steps";
    cluster.clear();
    return 0;
  }
  for (int i = 0; i < ids.size(); ++i) {
    const std::string id = ids[i].c_str();
    if (id.empty() || id.size() > MAX_STEP_ID) {
      why = "it names a step id of " + std::to_string(id.size()) + " bytes";
      cluster.clear();
      steps.clear();
      return 0;
    }
    steps.push_back(id);
  }
  return 1;
}

// Splits at the last dot, because the host may hold dots itself: a.b.c.12.3 gives job a.b.c.12.
// What follows the dot must be digits only.
std::string jobOfStep(const std::string& step) {
  const size_t dot = step.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == step.size()) return "";
  for (size_t i = dot + 1; i < step.size(); ++i)
    if (step[i] < '0' || step[i] > '9') return "";
  const std::string job = step.substr(0, dot);
  // The job must hold a dot of its own: main1.1 would leave just main1 and is refused.
  return job.find('.') == std::string::npos ? "" : job;
}

int refetch(const std::string& cluster) {
  Registry& r = Registry::instance();
  int jobs = 0;
  bool reset = false;
  for (const std::string& job : r.jobsFor(cluster)) {
    if (scale_across_first_step(job).empty()) {
      r.dropJob(job);   // no longer held here
      continue;
    }
    ++jobs;
    // One true among the jobs is enough: every job is added, yet at most one reset is queued for
    // the cluster.
    if (r.add(job, cluster)) reset = true;
  }
  if (jobs == 0) {
    dprintfx(D_ALWAYS, "RefetchJobs: no job held here is meant for cluster %s.\n", cluster.c_str());
    return 0;
  }
  if (reset)
    queue_reset(cluster, "RefetchJobs");
  else
    dprintfx(D_ALWAYS, "RefetchJobs: the %d job(s) meant for cluster %s join the schedd reset already waiting.\n",
             jobs, cluster.c_str());
  return jobs;
}

std::vector<std::string> clusterDown(const std::string& down, const std::vector<std::string>& steps) {
  Registry& r = Registry::instance();
  const std::vector<std::string> others = other_clusters();
  std::map<std::string, std::set<std::string>> noted;   // cluster -> its jobs
  // The jobs of each other cluster are looked up once, ahead of the loop over the steps; the
  // cluster that went down is left out.
  for (const std::string& c : others)
    if (c != down)
      for (const std::string& j : r.jobsFor(c)) noted[c].insert(j);
  std::set<std::string> reset;
  for (const std::string& step : steps) {
    const std::string job = jobOfStep(step);
    // Only a job's first step passes. With first step main1.1.0, the id main1.1.1 names the same
    // job but is skipped.
    if (job.empty() || scale_across_first_step(job) != step) {
      dprintfx(D_ALWAYS, "ClusterDown: step %s is no scale-across step held here; skipped.\n",
               log_escaped(step).c_str());
      continue;
    }
    // A job is added only for clusters that already note it. Two jobs noted for west are both
    // added, while the set keeps west once.
    for (auto& [c, jobs] : noted)
      if (jobs.count(job) && r.add(job, c)) reset.insert(c);
  }
  std::vector<std::string> out(reset.begin(), reset.end());
  // Runs after all jobs are added, so that a reset that fails covers each of them.
  for (const std::string& c : out) queue_reset(c, "ClusterDown");
  return out;
}

}  // namespace ScheddRefetch

using namespace ScheddRefetch;

// ---- 116 ----

void RefetchJobsInboundCommand::set_thread_control() { Thread::loseControl(); }

void RefetchJobsInboundCommand::do_command() {
  // Stays 0 on the early returns, which send no answer.
  _status = 0;
  if (!from_central_manager(*this, "RefetchJobs")) return;
  std::vector<std::string> clusters;
  std::string why;
  if (!readRefetch(*_stream, clusters, why)) {
    dprintfx(D_ALWAYS, "RefetchJobs: the order cannot be read: %s.\n", why.c_str());
    return;
  }
  std::string list;
  for (const std::string& c : clusters) list += (list.empty() ? "" : " ") + c;
  dprintfx(D_ALWAYS, "RefetchJobs: the central manager asks for the jobs of cluster(s) %s again.\n",
           clusters.empty() ? "(none)" : list.c_str());
  // The answer first: the resets go to other clusters' central managers.
  _status = answer_int(*_stream, 1);
  for (const std::string& c : clusters) refetch(c);
}

// ---- 187 ----

void ClusterDownInboundCommand::set_thread_control() { Thread::loseControl(); }

void ClusterDownInboundCommand::do_command() {
  _status = 0;
  if (!from_central_manager(*this, "ClusterDown")) return;
  std::string cluster, why;
  std::vector<std::string> steps;
  if (!readClusterDown(*_stream, cluster, steps, why)) {
    dprintfx(D_ALWAYS, "ClusterDown: the notice cannot be read: %s.\n", why.c_str());
    return;
  }
  dprintfx(D_ALWAYS, "ClusterDown: cluster %s is down; %d step(s) are to be passed to their other clusters again.\n",
           cluster.c_str(), static_cast<int>(steps.size()));
  // As with 116 the answer goes out first, and the resets follow whether or not it could be
  // written.
  _status = answer_int(*_stream, 1);
  const std::vector<std::string> reset = clusterDown(cluster, steps);
  if (reset.empty()) dprintfx(D_ALWAYS, "ClusterDown: no other cluster of those steps is to be reset.\n");
}
