#include "cm/multicluster/ScaleAcrossArrival.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "cm/model/ScaleAcrossIntake.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/MetaTransaction.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "cm/model/JobStartPreemptLock.h"
#include "config/VtCluster.h"
#include "core/Credential.h"
#include "core/Element.h"
#include "core/NetStream.h"
#include "core/Specification.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "process/NetProcess.h"
#include "sync/Process.h"
#include "sync/ProcessMgr.h"

extern char** environ;

static_assert(ScaleAcrossArrival::DISTRIBUTED_COPY == StepVars::NO_JOB_KEY,
              "a distributed copy is the step variables' no-job-key bit");

namespace ScaleAcrossArrival {
namespace {

// The configuration's settings, taken by configure().
struct Settings {
  bool scale_across = false;
  std::string own;          // this cluster's name; empty without multicluster stanzas
  int32_t timeout = 0;      // SCALE_ACROSS_TIMEOUT
  std::string release_dir;  // RELEASEDIR
};

std::mutex settings_lock;
Settings settings_;
std::atomic<int> forward_wait_ms{60000};

Settings settings() {
  std::lock_guard<std::mutex> g(settings_lock);
  return settings_;
}

bool scale_across(cmStep* s) {
  return (s->stepVars().flags() & StepVars::SCALE_ACROSS) && s->hasScaleAcrossData();
}

bool distributed(cmStep* s) { return (s->stepVars().flags() & DISTRIBUTED_COPY) != 0; }

bool main_cluster() { return cmModel::themodel && cmModel::themodel->isScaleAcrossMain(); }

// Dispatched: it has a main node on the main cluster.
bool dispatched(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING || state == Step::VACATE_PENDING;
}

// This cluster's own record (one reference), or null.
VtMCluster* own_record(const Settings& s) {
  if (s.own.empty()) return nullptr;
  return VtMCluster::find(string(s.own.c_str()));
}

// The main cluster of own's list (one reference): the first member marked main, the walk
// stopping at the first member without a record; null when there is none.
VtMCluster* main_of(VtMCluster* own) {
  VtMCluster* found = nullptr;
  bool ended = false;
  for (VtMCluster* c : own->clusters()) {
    if (!c) ended = true;
    if (!ended && !found && c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN)) {
      found = c;
      continue;
    }
    if (c) c->rel_ref("std::vector<VtMCluster*> VtMCluster::clusters()");
  }
  return found;
}

std::atomic<void (*)(cmStep*)> step_ended_hook{nullptr};

// The step ended for the start coordinator (an idle step it may hold as a starter).
void coordinator_ended(void (*ended)(cmStep*), cmStep* step) {
  if (ended && step->state() == Step::IDLE) ended(step);
}

class Intake : public ScaleAcrossIntake {
 public:
  void newStep(cmStep* step) override { processNewScaleAcrossStep(step); }
  void duplicateStep(cmStep* known, cmStep* received) override { processDuplicateScaleAcrossStep(known, received); }
  int receiveJobMaps(VtStream& stream, cmJob* job) override { return ScaleAcrossArrival::receiveJobMaps(stream, job); }
  void stepArrived(const string& step_id) override { distributed_step_arrived(step_id); }
  void scheddDown(cmStep* step) override {
    cmModel* m = cmModel::themodel;
    void (*ended)(cmStep*) = step_ended_hook.load();
    if (ended && m && m->scheduler && m->scheduler->kind() == SchedulerBase::BACKFILL) ended(step);
  }
};

// The forwarded command: run directly, its output discarded, as the requester when that is
// another account than the daemon's.
class ForwardProcess : public Process {
 public:
  ForwardProcess(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
                 const Credential* change)
      : Process(path, args), _args(args), _env(std::move(env)), _change(change) {
    for (std::string& a : _args) _argv.push_back(a.data());
    _argv.push_back(nullptr);
    for (std::string& e : _env) _envp.push_back(e.data());
    _envp.push_back(nullptr);
    set_new_process_group(true);
  }
  // Only async-signal-safe calls until the exec.
  int child_main() override {
    NetProcess::childSignalDefaults();
    if (_change && _change->setProcessCredentials() != Credential::OK) return 126;
    int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0) return 126;
    for (int fd = 0; fd < 3; ++fd)
      if (dup2(nul, fd) < 0) return 126;
    execve(_argv[0], _argv.data(), _envp.data());
    return 127;
  }

 private:
  std::vector<std::string> _args, _env;
  std::vector<char*> _argv, _envp;
  const Credential* _change;
};

// The daemon's environment for the child: without a cluster list of its own (the command
// names its cluster), and with the requester's account names when it runs as another user.
std::vector<std::string> child_environment(const Credential* as) {
  std::vector<std::string> env;
  auto dropped = [&](const std::string& e) {
    for (const char* k : {"VT_CLUSTER_LIST=", "HOME=", "USER=", "LOGNAME="})
      if (e.compare(0, strlen(k), k) == 0) return as != nullptr || std::string(k) == "VT_CLUSTER_LIST=";
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string item(*e);
    if (!dropped(item)) env.push_back(item);
  }
  if (as) {
    env.push_back("HOME=" + (as->home().empty() ? std::string("/") : as->home()));
    env.push_back("USER=" + as->name());
    env.push_back("LOGNAME=" + as->name());
  }
  return env;
}

}  // namespace

void configure(VtCluster* cluster) {
  Settings s;
  if (cluster) {
    s.scale_across = cluster->scale_across();
    if (cluster->multicluster()) s.own = cluster->name().c_str();
    s.timeout = cluster->scale_across_timeout();
    s.release_dir = cluster->get_string("RELEASEDIR");
  }
  std::lock_guard<std::mutex> g(settings_lock);
  settings_ = s;
}

ScaleAcrossIntake& intake() {
  static Intake the_intake;
  return the_intake;
}

void setStepEndedHook(void (*ended)(cmStep*)) { step_ended_hook.store(ended); }

void setForwardWait(int milliseconds) { forward_wait_ms.store(milliseconds); }

// ---- the arrival states on the main cluster ----

void reconcileStepClusters(cmStep* step, cmStep* other) {
  static const char* const who = "void cmStep::reconcileStepClusters(cmStep*)";
  if (!step || !other || !step->hasScaleAcrossData()) return;
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  const std::string lock_name = std::string("_scale_across_lock, step=") + step->id().c_str();
  ContextList<VtMCluster>& named = other->synchronizedClusters();
  const bool none = named.count() == 0;
  int sent = 0;
  vt_lock_write(who, step->_scale_across_lock, lock_name.c_str());
  if (none) {
    for (int i = 0; i < states.count(); ++i) states.state(states.entry(i)->cluster(), NOT_SENT);
  } else {
    states.clear();
    UiList<VtMCluster>::cursor_t cur = nullptr;
    for (VtMCluster* c = named.list().next(cur); c != nullptr; c = named.list().next(cur)) {
      const bool usable = c->flagIsSet(CLUSTER_UP) && c->flagIsSet(CLUSTER_CM_CONTACT);
      if (usable) ++sent;
      states.state(c, usable ? SENT : TIMEOUT);
    }
  }
  vt_unlock(who, step->_scale_across_lock, lock_name.c_str());
  if (none) {
    if (!step->flag_is_set(cmStep::HOLD_FLAGS)) ScaleAcrossDistribution::distribute_job(static_cast<cmJob*>(step->job()));
    return;
  }
  if (sent > 0) states.startTimer(settings().timeout);
}

// ---- the intake's two calls ----

void processNewScaleAcrossStep(cmStep* step) {
  static const char* const who = "void cm::processNewScaleAcrossStep(cmStep*)";
  if (!step) return;
  step->writeLock(who, __LINE__);
  if (scale_across(step)) {
    if (main_cluster()) {
      // A submitted job names no clusters of its own (its record carries none): it asks for
      // every scale-across local cluster, as a request of "any" does.
      cmJob* job = static_cast<cmJob*>(step->job());
      if (job && !job->cluster_info) {
        dprintfx(D_SA_ARRIVAL, "SA: Job %s does not have cluster info; it requests every scale-across local "
                               "cluster.\n", job->id().c_str());
        job->cluster_info = std::make_unique<std::vector<string>>();
      }
      reconcileStepClusters(step, step);
      if (dispatched(step->state())) MetaScheduler::reassign_step_main_node(step);
    } else if (distributed(step)) {
      distributed_step_arrived(step->id());
    }
  }
  step->unlock(who, __LINE__);
}

void processDuplicateScaleAcrossStep(cmStep* old, cmStep* received) {
  static const char* const who = "void cm::processDuplicateScaleAcrossStep(cmStep*, cmStep*)";
  if (!old || !received) return;
  cmModel* m = cmModel::themodel;
  // The start coordinator is the backfill scheduler's, reached through the hook the frame
  // installs; its lock comes before the step's.
  void (*coordinator)(cmStep*) = nullptr;
  if (m && m->scheduler && m->scheduler->kind() == SchedulerBase::BACKFILL) {
    coordinator = step_ended_hook.load();
    vt_lock_write(who, JobStartPreemptLock::theLock(), "JobStartPreemptCollection");
  }
  old->writeLock(who, __LINE__);
  if (scale_across(old)) {
    if (main_cluster()) {
      coordinator_ended(coordinator, old);
      reconcileStepClusters(old, received);
    } else {
      if (distributed(old)) distributed_step_arrived(old->id());
      coordinator_ended(coordinator, old);
    }
  }
  old->unlock(who, __LINE__);
  if (m && m->scheduler && m->scheduler->kind() == SchedulerBase::BACKFILL)
    vt_unlock(who, JobStartPreemptLock::theLock(), "JobStartPreemptCollection");
}

// ---- the arrival report of a local cluster ----

int distributed_step_arrived(const string& step_id) {
  static const char* const who = "void cm::distributed_step_arrived(string)";
  dprintfx(D_SA_ARRIVAL, "SA: Step %s arrived\n", step_id.c_str());
  VtMCluster* own = own_record(settings());
  if (!own) return 0;
  VtMCluster* main = main_of(own);
  own->rel_ref(who);
  if (!main) return 0;
  MetaResponseStepArrived* arrived = MetaResponseStepArrived::createNew();
  arrived->get_ref(who);
  arrived->_step_id = step_id;
  MetaOutboundTransaction* tx = new MetaOutboundTransaction();
  tx->get_ref(who);
  tx->append(arrived);
  arrived->rel_ref(who);
  // The one sender that has the main cluster's -1 fail the transaction.
  tx->setAckCheck(true);
  const int queued = tx->queueCM(main);
  tx->rel_ref(who);
  main->rel_ref(who);
  return queued;
}

// ---- the job maps of a job from another cluster ----

int receiveJobMaps(VtStream& stream, cmJob* job) {
  static const char* const who = "int cm::receiveJobMaps(VtStream&, cmJob*)";
  if (!job) return 0;
  // The job is a distributed copy; marked again after the buffers, which may bring the
  // job's steps anew.
  auto mark = [job] {
    JobStepList::cursor_t cur = nullptr;
    if (Step* first = job->getFirstStep(cur)) first->stepVars().set_flags(first->stepVars().flags() | DISTRIBUTED_COPY);
  };
  mark();
  const string id = job->id();
  for (int i = 0; i < 2; ++i) {
    int code = 0;
    if (!stream.route(code)) {
      dprintfx(D_ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", who, id.c_str());
      return 0;
    }
    if (code == 0) continue;
    const char* name = specification_name(static_cast<VT_Specification>(code));
    // The length is bounded before anything is allocated.
    datum d;
    u_int len = 0;
    if (!xdr_bytes(stream.xdr(), &d.dptr, &len, MAX_JOB_MAP_BYTES)) {
      dprintfx(D_ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", who, name, id.c_str());
      return 0;
    }
    d.dsize = static_cast<int>(len);
    dprintfx(D_SA_JOB_MAPS, "%s: Applying %s buffer to scale across job %s.\n", who, name, id.c_str());
    bool applied = false;
    {
      VtStream in(d.dptr, static_cast<size_t>(d.dsize));
      Element* into = job;
      applied = in.skiprecord() && Element::route_decode(in, into);
    }
    datum_free(d);
    if (!applied) dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", who, name, id.c_str());
    // A buffer is the job's own: one that renamed it belongs to another job.
    if (!(job->id() == id)) {
      dprintfx(D_ALWAYS, "%s: The %s buffer for job %s names another job; the answer is refused.\n", who, name,
               id.c_str());
      return 0;
    }
  }
  mark();
  return 1;
}

// ---- the forwarded cancel and hold ----

bool valid_step_id(const std::string& id) {
  if (id.empty() || id.size() > 1024) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alnum(id[0])) return false;
  for (char c : id)
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  // host.job.step: the last two parts numbers, a host before them.
  const size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0 || last + 1 == id.size()) return false;
  const size_t mid = id.rfind('.', last - 1);
  if (mid == std::string::npos || mid == 0 || mid + 1 == last) return false;
  for (size_t i = mid + 1; i < id.size(); ++i)
    if (i != last && !digit(id[i])) return false;
  return id[mid - 1] != '.';
}

ForwardResult process_scale_across_step(cmStep* step, const char* command, const Requester& requester) {
  static const char* const who = "void process_scale_across_step(cmStep*, char*)";
  const Settings s = settings();
  if (s.release_dir.empty()) {
    dprintfx(D_ALWAYS, "RELEASEDIR is empty.\n");
    return NO_RELEASE_DIR;
  }
  const std::string id = step->id().c_str();
  dprintfx(D_SA_ARRIVAL, "SA: %s scale across step %s.\n", command, log_escaped(id).c_str());
  VtMCluster* own = s.scale_across ? own_record(s) : nullptr;
  VtMCluster* main = own ? main_of(own) : nullptr;
  if (own) own->rel_ref(who);
  if (!main) {
    dprintfx(D_ALWAYS, "SA: %s of step %s is not forwarded: this cluster knows no scale-across main cluster.\n",
             command, log_escaped(id).c_str());
    return NOT_CONFIGURED;
  }
  const std::string main_name = main->name().c_str();
  main->rel_ref(who);
  return forward_command(s.release_dir, command, main_name, id, requester);
}

ForwardResult forward_command(const std::string& release_dir, const char* command, const std::string& main_name,
                              const std::string& id, const Requester& requester) {
  if (!valid_step_id(id)) {
    dprintfx(D_ALWAYS, "SA: %s of step %s is not forwarded: not a host.job.step identifier.\n", command,
             log_escaped(id).c_str());
    return BAD_STEP_ID;
  }
  dprintfx(D_SA_ARRIVAL,
           "SA: This is not the main cluster. will forward this command for scale across step %s to the main "
           "cluster %s. \n", id.c_str(), log_escaped(main_name).c_str());

  // The child runs as the requester: with the daemon's account when that is the requester's,
  // else through the checked change to the requester's account, which needs root.
  Credential account;
  const Credential* change = nullptr;
  if (requester.uid != ::getuid()) {
    if (requester.name.empty() || account.initialize(requester.name) != 0 || account.uid() != requester.uid) {
      dprintfx(D_ALWAYS, "SA: %s of step %s is not forwarded: the requester %s has no account here.\n", command,
               id.c_str(), log_escaped(requester.name).c_str());
      return BAD_REQUESTER;
    }
    if (::geteuid() != 0) {
      dprintfx(D_ALWAYS, "SA: %s of step %s is not forwarded: the central manager cannot run a command as %s.\n",
               command, id.c_str(), log_escaped(requester.name).c_str());
      return BAD_REQUESTER;
    }
    change = &account;
  }
  const std::string path = release_dir + "/bin/" + command;
  const std::vector<std::string> args = {path, "-X", main_name, id};
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  dprintfx(D_ALWAYS, "SA: Generated cmd is %s\n", log_escaped(text).c_str());

  ForwardProcess child(path, args, child_environment(change), change);
  const int pid = ProcessMgr::instance().fork(&child);
  if (pid < 0) {
    dprintfx(D_ALWAYS, "SA: popen() error! Error in starting the child %s process.\n", command);
    return NOT_STARTED;
  }
  int status = 0;
  const int wait_ms = forward_wait_ms.load();
  if (!child.timed_wait(wait_ms, status)) {
    dprintfx(D_ALWAYS, "SA: the %s command for step %s did not end within %d ms; it is killed.\n", command,
             id.c_str(), wait_ms);
    ::kill(-pid, SIGKILL);
    child.wait();
    dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", command);
    return KILLED;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 127 || code == 126) {
    // The program could not be executed, or the requester's identity not taken.
    dprintfx(D_ALWAYS, "SA: popen() error! Error in starting the child %s process.\n", command);
    return NOT_STARTED;
  }
  if (code != 0) {
    dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", command);
    return FAILED;
  }
  return FORWARDED;
}

}  // namespace ScaleAcrossArrival
