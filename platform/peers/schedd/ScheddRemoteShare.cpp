// Another cluster's share of a scale-across step, run by this schedd on that cluster's
// startds (Schedd::takeRemoteShare). The share is a run like the step's own (SpooledStep),
// kept apart in _shares and, for the schedd's restart, in the spool file "share.<job
// number>" of its job; its reports go to the other cluster's central manager under the
// remote codes 174 to 179, and the step's own end is reported only once the share has
// ended too.
#include <sys/wait.h>

#include <algorithm>

#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "peers/schedd/ScheddStepOrders.h"
#include "peers/startd/StepOrder.h"
#include "sync/Clock.h"

namespace {

// Expects a status in wait() layout, such as share_wait_status builds. The result goes into log
// lines, so 768 reads "exit code 3" and 9 reads "signal 9".
std::string share_ending(int32_t wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "exit code " + std::to_string(WEXITSTATUS(wait_status));
}

// Packs a startd's report into the layout that the W* macros read: a signal goes in the low seven
// bits, an exit status in the next byte. Exit status 3 becomes 768 and signal 9 stays 9. A
// positive signal wins, and the exit status is then dropped.
int32_t share_wait_status(const StepReport& r) {
  if (r.signal > 0) return r.signal & 0x7f;
  return (r.exit_status & 0xff) << 8;
}

// First value of the file; decodeShares refuses any other. Raise it whenever the fields or their
// order in route_share change, since nothing else in the file tells the two layouts apart.
constexpr int32_t SHARE_FILE_FORMAT = 1;
// Checked when writing as well as when reading, so a file that was written is not refused later
// for its count.
constexpr int32_t MAX_FILE_SHARES = 1024;
// In bytes, and inclusive. It binds the writer too: one longer reason or name makes encodeShares
// fail for all the shares of that job.
constexpr size_t MAX_SHARE_TEXT = 4096;
// 16 MiB, the most that recoverShares lets readWhole take from one share file.
constexpr size_t MAX_SHARE_FILE = 16u << 20;

// Serves both directions, like the other route_ helpers: encoding sends v, decoding replaces it.
// Going through c_str() cuts the text at its first NUL byte. On failure v is left as it was.
int route_share_text(VtStream& s, std::string& v) {
  string t(v.c_str());
  if (!s.route(t) || static_cast<size_t>(t.length()) > MAX_SHARE_TEXT) return 0;
  v = t.c_str();
  return 1;
}

// A count, then that many texts. The count is checked before the list is sized, so a damaged file
// cannot ask for a huge allocation.
int route_names(VtStream& s, std::vector<std::string>& names) {
  int32_t n = static_cast<int32_t>(names.size());
  if (!s.route(n) || n < 0 || n > StepOrder::MAX_ITEMS) return 0;
  if (s.decoding()) names.assign(static_cast<size_t>(n), std::string());
  for (std::string& x : names)
    if (!route_share_text(s, x)) return 0;
  return 1;
}

// The one definition of a share's layout, used for writing and reading, so the two cannot drift
// apart. The order of the calls is the file's format. The time of ordering, the busy counts and
// the kill marks are not part of it; recoverShares sets the time anew.
int route_share(VtStream& s, ScheddScaleAcross::SpooledShare& sh) {
  SpooledStep& r = sh.run;
  // When encoding these carry the share's values out; when decoding the same variables are
  // overwritten by what the stream holds, and are put into the share only after they pass the
  // checks.
  int32_t waiting = sh.waiting ? 1 : 0, m = static_cast<int32_t>(r.machines.size());
  if (!route_share_text(s, sh.cluster) || !route_share_text(s, r.id) || !s.route(r.state) ||
      !s.route(r.dispatch_time) || !s.route(r.terminate_mode) || !route_share_text(s, r.reason) ||
      !s.route(waiting) || !route_names(s, sh.tasks) || !s.route(m) || m < 0 || m > StepOrder::MAX_ITEMS)
    return 0;
  // Sizing the list first lets the one loop below serve both directions: it walks the machines
  // held when encoding and fills blank ones when decoding.
  if (s.decoding()) r.machines.assign(static_cast<size_t>(m), SpooledStep::Machine());
  for (SpooledStep::Machine& x : r.machines)
    if (!route_share_text(s, x.name) || !s.route(x.state) || !s.route(x.wait_status) || !x.rusage.route(s))
      return 0;
  // The placement is nested: a count of nodes, then for each node a count of pairs, then each
  // pair's name and number. Two nodes with one and two pairs are written as 2, 1, pair, 2, pair,
  // pair.
  int32_t nodes = static_cast<int32_t>(sh.placement.size());
  if (!s.route(nodes) || nodes < 0 || nodes > StepOrder::MAX_ITEMS) return 0;
  if (s.decoding()) sh.placement.assign(static_cast<size_t>(nodes), {});
  for (auto& node : sh.placement) {
    int32_t k = static_cast<int32_t>(node.size());
    if (!s.route(k) || k < 0 || k > StepOrder::MAX_ITEMS) return 0;
    if (s.decoding()) node.assign(static_cast<size_t>(k), {});
    for (auto& [name, count] : node)
      if (!route_share_text(s, name) || !s.route(count)) return 0;
  }
  // Tested on reading alone. Values in range one by one may still make no usable share: later code
  // indexes by step id, sends to the machines by name and compares states, so a blank name or an
  // unknown state is refused here.
  if (s.decoding()) {
    sh.waiting = waiting != 0;
    // What a share read back may hold: a run under way, machines in a known state.
    if (sh.cluster.empty() || r.id.empty() || !r.active() || waiting < 0 || waiting > 1 ||
        r.terminate_mode < SpooledStep::NO_TERMINATE || r.terminate_mode > 3 || r.machines.empty())
      return 0;
    for (const SpooledStep::Machine& x : r.machines)
      if (x.name.empty() || x.state < SpooledStep::ORDERED || x.state > SpooledStep::START_FAILED) return 0;
  }
  return 1;
}

}  // namespace

namespace ScheddScaleAcross {

// recoverShares takes the name apart again by cutting off the same prefix, so the number has to
// stay the whole of the rest, without padding.
std::string shareFileName(int32_t number) { return SHARE_FILE_PREFIX + std::to_string(number); }

// Writes one record: the format, the count, then the shares. Returns 0 when there are too many
// shares or one does not fit the limits; bytes is assigned last, so a failure leaves the caller's
// string untouched.
int encodeShares(const std::vector<SpooledShare>& shares, std::string& bytes) {
  VtStream s;
  s.encode();
  int32_t format = SHARE_FILE_FORMAT, n = static_cast<int32_t>(shares.size());
  if (n > MAX_FILE_SHARES || !s.route(format) || !s.route(n)) return 0;
  for (const SpooledShare& x : shares) {
    // route_share takes a share it may change, because it also decodes; the copy keeps the
    // caller's list const.
    SpooledShare copy = x;
    if (!route_share(s, copy)) return 0;
  }
  // Closes the record. Without it the buffer would lack the record end, and decodeShares starts by
  // asking for a whole record.
  if (!s.endofrecord(1)) return 0;
  bytes.assign(s.buffer().data(), s.buffer().size());
  return 1;
}

// All or nothing: on 0 the list is empty and why completes a sentence about the file, which
// recoverShares hands to moveAside. A count of 0 is accepted and gives an empty list.
int decodeShares(const std::string& bytes, std::vector<SpooledShare>& shares, std::string& why) {
  shares.clear();
  VtStream s(bytes.data(), bytes.size());
  s.decode();
  int32_t format = 0, n = 0;
  if (!s.skiprecord() || !s.route(format)) {
    why = "it holds no record";
    return 0;
  }
  // Judged before anything else is read, because the fields that follow have a known meaning only
  // under the known format.
  if (format != SHARE_FILE_FORMAT) {
    why = "its form " + std::to_string(format) + " is not known";
    return 0;
  }
  if (!s.route(n) || n < 0 || n > MAX_FILE_SHARES) {
    why = "its count of shares cannot be read";
    return 0;
  }
  shares.assign(static_cast<size_t>(n), SpooledShare());
  for (int32_t i = 0; i < n; ++i)
    if (!route_share(s, shares[static_cast<size_t>(i)])) {
      why = "its share " + std::to_string(i + 1) + " cannot be read";
      // Drops the shares read before the bad one, so that a caller cannot go on with part of a
      // job's shares.
      shares.clear();
      return 0;
    }
  return 1;
}

}  // namespace ScheddScaleAcross

// Takes the order to run a share on another cluster's machines. Returns 1 when it is taken, or was
// already, and 0 with why when refused. The refusals come before the entry in _shares is made, so
// a refused order leaves no trace. The share is either ordered at once or left waiting for
// releaseWaitingShareLocked.
int Schedd::takeRemoteShare(const std::string& id, const std::string& cluster, int32_t dispatch,
                            const ScheddScaleAcross::RemoteShareOrder& share, std::string& why) {
  std::vector<Send> out;
  {
    // The checks, the new entry and the spooling are one step under this lock. What is to be sent
    // is gathered in out and goes after the block has ended.
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step, why);
    if (!job) return 0;
    if (!(step->stepVars().flags() & StepVars::SCALE_ACROSS)) {
      why = "it is no scale-across step";
      return 0;
    }
    if (_moving.count(job->job->id().c_str())) {
      why = "its job is being moved to another cluster";
      return 0;
    }
    // Makes a repeated order harmless. If a share dispatched at 1000 is held, the same cluster
    // asking again with 1000 gets 1 and nothing is ordered twice; 1001, or another cluster, is
    // refused until the first share has ended.
    auto it = _shares.find(id);
    if (it != _shares.end()) {
      if (it->second.cluster == cluster && it->second.run.dispatch_time == dispatch) {
        dprintfx(D_ALWAYS, "Step %s: the start of its share on cluster %s dispatched at %d was taken already.\n",
                 id.c_str(), cluster.c_str(), static_cast<int>(dispatch));
        return 1;
      }
      why = "its share on cluster " + it->second.cluster + " has not ended";
      return 0;
    }
    // May be null, when this step has no run of its own here yet. That is no refusal: the share
    // then waits.
    SpooledStep* own = job->step(id);
    if (own && own->done()) {
      why = "the step has ended here";
      return 0;
    }
    // Built even when the share will wait, so that a step for which no order can be made is
    // refused now. A waiting share's order is built afresh when it is released.
    StepOrder order;
    if (!buildOrder(*job, *step, order, why)) return 0;
    // The remote dispatch time replaces the local one. Startds report it back, and shareAnswered
    // compares it with the run's to tell this dispatch from another.
    order.dispatch_time = dispatch;
    // The share's tasks are numbered after those of the step's own share; taken before that
    // share, its orders wait for it (pollSharesLocked bounds the wait).
    std::vector<std::string> own_tasks, tasks;
    bool own_taken = false;
    if (own && own->active()) {
      std::vector<std::string> names;
      for (const SpooledStep::Machine& m : own->machines) names.push_back(m.name);
      own_taken = task_machines(*step, names, StepOrder::MAX_ITEMS, own_tasks);
      // Without a task list the machine names stand in, one entry for each machine. The own share
      // counts as taken either way, so this share does not wait.
      if (!own_taken) own_tasks = names;
      own_taken = true;
    }
    // A null list stands for "own share not taken yet". The call comes before _shares[id] creates
    // the entry, so too many tasks can still be refused cleanly.
    const int ready = ScheddScaleAcross::shareTaskList(own_taken ? &own_tasks : nullptr, share.tasks,
                                                       StepOrder::MAX_ITEMS, tasks, why);
    if (ready == ScheddScaleAcross::SHARE_TOO_MANY) return 0;
    RemoteShare& sh = _shares[id];
    sh.cluster = cluster;
    sh.tasks = share.tasks;
    sh.placement = share.placement;
    sh.waiting = ready == ScheddScaleAcross::SHARE_WAITS;
    sh.run.id = id;
    sh.run.state = SpooledStep::STARTING;
    sh.run.dispatch_time = dispatch;
    sh.run.ordered_at = static_cast<int64_t>(Clock::now());
    for (const std::string& m : share.machines) {
      SpooledStep::Machine x;
      x.name = m;
      sh.run.machines.push_back(x);
    }
    if (sh.waiting) {
      dprintfx(D_ALWAYS, "Step %s: the start of its share on cluster %s dispatched at %d taken; its %d machines "
                         "are ordered once the step's own share is, its tasks numbered after that share's.\n",
               id.c_str(), cluster.c_str(), static_cast<int>(dispatch), static_cast<int>(share.machines.size()));
    } else {
      orderShareLocked(sh, order, tasks, out);
      dprintfx(D_ALWAYS, "Step %s: the start of its share on cluster %s dispatched at %d taken; %d machines of "
                         "cluster %s ordered.\n",
               id.c_str(), cluster.c_str(), static_cast<int>(dispatch), static_cast<int>(share.machines.size()),
               cluster.c_str());
    }
    // On disk before its Starting report and start orders go (send waits for the store).
    storeSharesLocked(id);
    // Put at the front, so that the Starting report precedes the start orders which
    // orderShareLocked has already added. The empty machine name together with the cluster
    // addresses that cluster's central manager.
    out.insert(out.begin(),
               {std::string(), id,
                new StepReportOutboundTransaction(ScheddScaleAcross::remoteReportCode(StepReportOutboundTransaction::STARTING),
                                                  id, dispatch),
                cluster});
  }
  // Outside the block on purpose: the decision lock is no longer held while the transactions are
  // handed over.
  send(out);
  return 1;
}

// Queues one start order for each machine and ends the waiting. It neither stores nor sends; the
// callers call storeSharesLocked afterwards and the sends go once the lock is released.
void Schedd::orderShareLocked(RemoteShare& sh, const StepOrder& base, const std::vector<std::string>& tasks,
                              std::vector<Send>& out) {
  sh.waiting = false;
  // Set again because the time spent waiting must not count against the startds. With a timeout of
  // 300, a share taken at 1000 and ordered at 1200 has until 1500, not 1300.
  sh.run.ordered_at = static_cast<int64_t>(Clock::now());
  StepOrder order = base;
  for (SpooledStep::Machine& m : sh.run.machines) {
    order.setMachines(tasks, m.name);
    // Counts the order as outstanding. shareOrderDone takes it back, and until then
    // pollSharesLocked does not ask this machine for its status.
    ++m.busy;
    out.push_back({m.name, sh.run.id, new StartStepOutboundTransaction(order, m.name)});
  }
}

// Orders a share that waited, once the step's own tasks are known. Does nothing when there is no
// share or it does not wait, so it may be called whenever an own share is taken. If the order
// cannot be made now, the share is ended as failed, and may then be gone from _shares on return.
void Schedd::releaseWaitingShareLocked(const std::string& id, const std::vector<std::string>& own_tasks,
                                       std::vector<Send>& out) {
  auto it = _shares.find(id);
  if (it == _shares.end() || !it->second.waiting) return;
  RemoteShare& sh = it->second;
  std::string why;
  std::vector<std::string> tasks;
  StepOrder order;
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step, why);
  if (job && buildOrder(*job, *step, order, why) &&
      ScheddScaleAcross::shareTaskList(&own_tasks, sh.tasks, StepOrder::MAX_ITEMS, tasks, why) ==
          ScheddScaleAcross::SHARE_READY) {
    // From the share and not from the step, for the same reason as in takeRemoteShare: the reports
    // are matched against it.
    order.dispatch_time = sh.run.dispatch_time;
    orderShareLocked(sh, order, tasks, out);
    storeSharesLocked(id);
    // Task numbers start at zero, so the size of the own list is the share's first number: with
    // own tasks 0 to 3 the share begins at 4.
    dprintfx(D_ALWAYS, "Step %s: its own share taken; %d machines of its share on cluster %s ordered, their tasks "
                       "numbered from %d.\n",
             id.c_str(), static_cast<int>(sh.run.machines.size()), sh.cluster.c_str(),
             static_cast<int>(own_tasks.size()));
    return;
  }
  dprintfx(D_ALWAYS, "Step %s: its share on cluster %s cannot be ordered: %s.\n", id.c_str(), sh.cluster.c_str(),
           why.c_str());
  // No startd was asked, so no report would ever move these machines on. Marking them failed here
  // is what lets shareProgressLocked bring the share to its end.
  for (SpooledStep::Machine& m : sh.run.machines) m.state = SpooledStep::START_FAILED;
  if (sh.run.reason.empty()) sh.run.reason = why;
  sh.waiting = false;
  shareProgressLocked(sh, out);
}

// Tells a share's machine from one of the step's own run: null when the step has no share or the
// machine is not in it. The pointer is into _shares, so it holds while the lock is held and until
// shareProgressLocked ends the share.
Schedd::RemoteShare* Schedd::shareOfMachineLocked(const std::string& id, const std::string& machine) {
  auto it = _shares.find(id);
  if (it == _shares.end()) return nullptr;
  for (const SpooledStep::Machine& m : it->second.run.machines)
    if (m.name == machine) return &it->second;
  return nullptr;
}

// Applies a startd's report to the share. False means that the machine belongs to no share of this
// step and nothing was done, so the report is still the caller's to handle; true means it has been
// dealt with, even if it was ignored.
bool Schedd::shareAnswered(const std::string& machine, const StepReport& report) {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    RemoteShare* sh = shareOfMachineLocked(report.step_id, machine);
    if (!sh) return false;
    SpooledStep& run = sh->run;
    SpooledStep::Machine* m = nullptr;
    for (SpooledStep::Machine& x : run.machines)
      if (x.name == machine) m = &x;
    // The first final state stands. A late or repeated report would otherwise overwrite the wait
    // status, or run the end of the share's machine a second time.
    if (m->state == SpooledStep::ENDED || m->state == SpooledStep::START_FAILED) return true;
    // Any answer ends the run of silences that shareStatusUnanswered counts, so only silences in a
    // row lead to a machine being given up.
    sh->silent.erase(machine);
    StepReport r = report;
    // A report of another dispatch says nothing about this run. With the run dispatched at 2000, a
    // COMPLETED of 1000 must not end it with the old exit status; it counts as the startd not
    // knowing the step.
    if (r.dispatch_time != run.dispatch_time) r.state = StepReport::UNKNOWN;
    switch (r.state) {
      case StepReport::STARTING:
      case StepReport::RUNNING:
        if (m->state == SpooledStep::ORDERED) m->state = SpooledStep::STARTED;
        break;
      case StepReport::COMPLETED:
        m->state = SpooledStep::ENDED;
        m->wait_status = share_wait_status(r);
        m->rusage = r.rusage;
        dprintfx(D_ALWAYS, "Step %s: its share ended on %s of cluster %s with %s.\n", r.step_id.c_str(),
                 machine.c_str(), sh->cluster.c_str(), share_ending(m->wait_status).c_str());
        break;
      case StepReport::VACATED:
        m->state = SpooledStep::ENDED;
        // Mode 1 makes the whole share end as vacated. A mode set earlier is kept, so a removal
        // under way is still reported as a removal. The reason follows the same rule: the first
        // one stays.
        if (run.terminate_mode == SpooledStep::NO_TERMINATE) run.terminate_mode = 1;
        if (run.reason.empty()) run.reason = r.reason;
        break;
      case StepReport::START_FAILED:
        m->state = SpooledStep::START_FAILED;
        if (run.reason.empty()) run.reason = r.reason;
        dprintfx(D_ALWAYS, "Step %s: its share cannot start on %s of cluster %s: %s.\n", r.step_id.c_str(),
                 machine.c_str(), sh->cluster.c_str(), log_escaped(r.reason).c_str());
        break;
      default:
        // The startd does not know the step: a start order it never got is given up (the
        // share is not ordered again from here), a run it lost is vacated.
        dprintfx(D_ALWAYS, "Step %s: the startd on %s of cluster %s does not know the step; its share there "
                           "ends.\n", r.step_id.c_str(), machine.c_str(), sh->cluster.c_str());
        // An order that was not taken makes the share end as rejected. Once the machine had
        // started, or the share is already being terminated, the machine merely counts as ended.
        if (m->state == SpooledStep::ORDERED && run.terminate_mode == SpooledStep::NO_TERMINATE) {
          m->state = SpooledStep::START_FAILED;
          if (run.reason.empty()) run.reason = "the startd on " + machine + " did not take the start order";
        } else {
          m->state = SpooledStep::ENDED;
          if (run.terminate_mode == SpooledStep::NO_TERMINATE) run.terminate_mode = 1;
          if (run.reason.empty()) run.reason = "the startd on " + machine + " lost the step";
        }
        break;
    }
    // May end the share and erase it, so sh, run and m must not be used after this call.
    shareProgressLocked(*sh, out);
  }
  send(out);
  return true;
}

// Called when a transaction to the machine is over; it frees the machine for the next status
// request. The test for a positive count keeps it from going below zero. False means the machine
// is not of a share.
bool Schedd::shareOrderDone(const std::string& id, const std::string& machine) {
  MutexGuard g(_jobs_lock);
  RemoteShare* sh = shareOfMachineLocked(id, machine);
  if (!sh) return false;
  for (SpooledStep::Machine& m : sh->run.machines)
    if (m.name == machine && m.busy > 0) --m.busy;
  return true;
}

// Takes back the mark that the removal was sent, so that an unanswered one does not pass for
// delivered. False means the machine is not of a share.
bool Schedd::shareRemoveUnanswered(const std::string& id, const std::string& machine) {
  MutexGuard g(_jobs_lock);
  RemoteShare* sh = shareOfMachineLocked(id, machine);
  if (!sh) return false;
  for (SpooledStep::Machine& m : sh->run.machines)
    if (m.name == machine) m.kill_sent = false;
  return true;
}

// Counts a status request that got no answer, and gives the machine up after SHARE_DOWN_SILENT of
// them in a row. True covers the cases where nothing is done as well; false means that the machine
// is not of a share.
bool Schedd::shareStatusUnanswered(const std::string& id, const std::string& machine) {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    RemoteShare* sh = shareOfMachineLocked(id, machine);
    if (!sh) return false;
    SpooledStep::Machine* m = nullptr;
    for (SpooledStep::Machine& x : sh->run.machines)
      if (x.name == machine) m = &x;
    // A start order not taken is bounded by the start timeout (pollSharesLocked).
    if (!m || m->state != SpooledStep::STARTED) return true;
    // The entry springs up at zero on the first silence, so the first one counts as 1. The silence
    // that reaches the limit gives the machine up; those before it leave the asking to the next
    // poll.
    const int silent = ++sh->silent[machine];
    if (silent < SHARE_DOWN_SILENT) {
      dprintfx(D_ALWAYS, "Step %s: machine %s of cluster %s may be down; its startd is asked for the step again.\n",
               id.c_str(), machine.c_str(), sh->cluster.c_str());
      return true;
    }
    // What ran there is lost: the share is vacated, so that the step may run again.
    dprintfx(D_ALWAYS, "Step %s: machine %s of cluster %s is down; its share is vacated.\n", id.c_str(),
             machine.c_str(), sh->cluster.c_str());
    sh->silent.erase(machine);
    m->state = SpooledStep::ENDED;
    if (sh->run.terminate_mode == SpooledStep::NO_TERMINATE) sh->run.terminate_mode = 1;
    if (sh->run.reason.empty()) sh->run.reason = "machine " + machine + " is down";
    shareProgressLocked(*sh, out);
  }
  send(out);
  return true;
}

// Carries a share forward after any change to its machines: reports that it runs, and when all is
// over reports its end, erases it and settles the step's own run. The share may therefore be gone
// on return; a caller that goes on must look in _shares first. A run no longer active is left
// alone.
void Schedd::shareProgressLocked(RemoteShare& sh, std::vector<Send>& out) {
  SpooledStep& run = sh.run;
  if (!run.active()) return;
  bool started, ended;
  const SpooledStep::Machine* failed;
  // When this returns true the pass ends here: the new state is stored, and neither a start nor an
  // end is reported.
  if (machinesProgress(run, out, started, ended, failed)) {
    storeSharesLocked(run.id);
    return;
  }
  // The move from STARTING to RUNNING is what makes the Started report go once. If the share has
  // ended in the same pass, the report is still queued, ahead of the end.
  if (started && !failed && run.state == SpooledStep::STARTING) {
    run.state = SpooledStep::RUNNING;
    dprintfx(D_ALWAYS, "Step %s: its share runs on all its %d machines of cluster %s.\n", run.id.c_str(),
             static_cast<int>(run.machines.size()), sh.cluster.c_str());
    out.push_back({std::string(), run.id,
                   new StepReportOutboundTransaction(
                       ScheddScaleAcross::remoteReportCode(StepReportOutboundTransaction::STARTED), run.id,
                       run.dispatch_time),
                   sh.cluster});
  }
  if (!ended) {
    storeSharesLocked(run.id);
    return;
  }
  // Chooses the end to report. Termination goes first: mode 0 gives REMOVED, a higher one VACATED,
  // with value 1 for mode 2 alone. Then a failed start gives REJECTED with the machine's name.
  // Otherwise it is COMPLETED with the first nonzero wait status: machines with 0, 256 and 9 give
  // 256, "exit code 1".
  int32_t code = StepReportOutboundTransaction::COMPLETED, value = 0;
  std::string machine;
  if (run.terminate_mode == 0) {
    code = StepReportOutboundTransaction::REMOVED;
  } else if (run.terminate_mode > 0) {
    code = StepReportOutboundTransaction::VACATED;
    value = run.terminate_mode == 2 ? 1 : 0;
  } else if (failed) {
    code = StepReportOutboundTransaction::REJECTED;
    machine = failed->name;
  } else {
    for (const SpooledStep::Machine& m : run.machines)
      if (m.wait_status != 0) {
        value = m.wait_status;
        break;
      }
  }
  const int remote = ScheddScaleAcross::remoteReportCode(code);
  dprintfx(D_ALWAYS, "Step %s: its share on cluster %s ended (%s%s%s%s); reported to that cluster's central "
                     "manager (%d).\n",
           run.id.c_str(), sh.cluster.c_str(), StepReportOutboundTransaction::reportName(code),
           code == StepReportOutboundTransaction::COMPLETED ? ", " : "",
           code == StepReportOutboundTransaction::COMPLETED ? share_ending(value).c_str() : "",
           run.reason.empty() ? "" : (": " + run.reason).c_str(), remote);
  out.push_back({std::string(), run.id,
                 new StepReportOutboundTransaction(remote, run.id, run.dispatch_time, value, machine), sh.cluster});
  // Copied because both live inside the entry that is erased two lines on, and are still needed
  // for the spool, the log and the own run's reason.
  const std::string id = run.id, cluster = sh.cluster;
  shareEndedLocked(sh, id, code);
  _shares.erase(id);   // sh and run are gone from here on
  // After the erase, so that the share is left out of the file; if it was the job's last one, the
  // file is dropped.
  storeSharesLocked(id);
  // Looked up anew, since the job or the step's own run may be missing. A share that completed or
  // was removed does not stop an own run still active; that run goes on to its own end.
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step);
  SpooledStep* own = job ? job->step(id) : nullptr;
  // Vacated or rejected there (not by the step's own end), the step runs again as a whole:
  // its own share is vacated too, and reports its end once it has ended.
  if ((code == StepReportOutboundTransaction::VACATED || code == StepReportOutboundTransaction::REJECTED) && own &&
      own->active() && own->terminate_mode == SpooledStep::NO_TERMINATE) {
    dprintfx(D_ALWAYS, "Step %s: its share on cluster %s was %s; the step is vacated here.\n", id.c_str(),
             cluster.c_str(), code == StepReportOutboundTransaction::VACATED ? "vacated" : "rejected");
    // Set before progressLocked, which acts on the mode. Because the mode is no longer
    // NO_TERMINATE, a second call would not vacate the run again.
    own->terminate_mode = 1;
    if (own->reason.empty()) own->reason = "its share on cluster " + cluster + " ended";
    storeLocked(*job, *step, own);
    progressLocked(*job, *own, *step, out);
    return;
  }
  // The step's own end, when it waited for the share, is reported now.
  if (own && own->report != SpooledStep::NO_REPORT && !own->report_busy && !_refused.count(id)) {
    dprintfx(D_ALWAYS, "Step %s: both its shares have ended; its end is reported.\n", id.c_str());
    // Marks the report as on its way, so that the test above keeps it from being queued twice.
    own->report_busy = true;
    out.push_back({std::string(), id, endReport(*own)});
  }
}

// The regular round over the shares: it drops those whose job has left, bounds the two waits at
// the start, and asks the startds for the state of what was ordered. Its sends are left in out for
// the caller.
void Schedd::pollSharesLocked(std::vector<Send>& out) {
  const int64_t now = static_cast<int64_t>(Clock::now());
  const int timeout = _start_timeout;
  for (auto it = _shares.begin(); it != _shares.end();) {
    // A copy, because the key it comes from goes away with the entry, and id is still used after
    // that.
    const std::string id = it->first;
    RemoteShare& sh = it->second;
    ++it;   // a share that ends below leaves the map
    Step* step = nullptr;
    // Nothing is reported to the other cluster in this case.
    if (!findStepLocked(id, step)) {
      // Its job has left this schedd: nothing of the share is followed any more.
      dprintfx(D_ALWAYS, "Step %s: its job has left; its share on cluster %s is no longer followed.\n", id.c_str(),
               sh.cluster.c_str());
      _shares.erase(id);
      continue;
    }
    if (sh.waiting) {
      // Its orders wait for the step's own share, within the start bound.
      if (now - sh.run.ordered_at <= timeout) continue;
      // With a timeout of 300, a share taken at 1000 still waits at 1300 and fails at 1301. No
      // machine has had an order, so no removal is sent either.
      sh.waiting = false;
      for (SpooledStep::Machine& m : sh.run.machines) m.state = SpooledStep::START_FAILED;
      if (sh.run.reason.empty())
        sh.run.reason = "the step's own share did not start within " + std::to_string(timeout) + " seconds";
      dprintfx(D_ALWAYS, "Step %s: its own share did not start within %d seconds; its share on cluster %s is not "
                         "ordered.\n",
               id.c_str(), timeout, sh.cluster.c_str());
      shareProgressLocked(sh, out);
      continue;
    }
    // Once the share runs, all its machines have started, and this bound no longer applies.
    if (sh.run.state == SpooledStep::STARTING) {
      bool gave_up = false;
      for (SpooledStep::Machine& m : sh.run.machines)
        if (m.state == SpooledStep::ORDERED && now - sh.run.ordered_at > timeout) {
          m.state = SpooledStep::START_FAILED;
          if (sh.run.reason.empty())
            sh.run.reason = "the startd on " + m.name + " did not take the start order within " +
                            std::to_string(timeout) + " seconds";
          dprintfx(D_ALWAYS, "Step %s: the startd on %s of cluster %s did not take the start order of its share "
                             "within %d seconds; it is told to remove the step.\n",
                   id.c_str(), m.name.c_str(), sh.cluster.c_str(), timeout);
          // Sent although the order seems lost: it may have arrived with its answer missing, and
          // the startd would then run tasks that nobody follows.
          out.push_back({m.name, id, new RemoveStepOutboundTransaction(id, m.name)});
          gave_up = true;
        }
      // Done once after the loop and not inside it, since it may erase the share whose machines
      // the loop walks.
      if (gave_up) {
        shareProgressLocked(sh, out);
        // If the share has ended, sh refers to nothing. The iterator was moved on beforehand, so
        // the walk goes on with the next share.
        if (!_shares.count(id)) continue;
      }
    }
    for (SpooledStep::Machine& m : sh.run.machines)
      if ((m.state == SpooledStep::ORDERED || m.state == SpooledStep::STARTED) && !m.busy) {
        // Reserved before sending, so that a slow startd has one request outstanding and not one
        // more for each round.
        ++m.busy;
        out.push_back({m.name, id, new StepStatusOutboundTransaction(id, m.name)});
      }
  }
}

// Ends the share along with the step: mode 0 removes it, others vacate it. Without a share it does
// nothing. The share may be erased on return.
void Schedd::terminateSharesLocked(const std::string& id, int32_t mode, std::vector<Send>& out) {
  auto it = _shares.find(id);
  if (it == _shares.end()) return;
  SpooledStep& run = it->second.run;
  dprintfx(D_ALWAYS, "Step %s: its share on cluster %s is %s.\n", id.c_str(), it->second.cluster.c_str(),
           mode == 0 ? "removed" : "vacated");
  // A removal overrides a vacate, but not the other way round: 1 followed by 0 gives 0, while 0
  // followed by 1 stays 0.
  if (run.terminate_mode == SpooledStep::NO_TERMINATE || mode == 0) run.terminate_mode = mode;
  if (it->second.waiting) {
    // Never ordered: nothing of it runs.
    it->second.waiting = false;
    // No startd holds an order and none will report, so the machines are ended here; otherwise the
    // share would wait for answers that cannot come.
    for (SpooledStep::Machine& m : run.machines) m.state = SpooledStep::ENDED;
  }
  shareProgressLocked(it->second, out);
}

// ---- the shares in the spool ----

void Schedd::storeSharesLocked(const std::string& id) {
  // One file holds all the shares of a job, so the id serves to find the job, and the file is
  // rebuilt from every share whose step belongs to it. The id's own share may already be erased.
  // Without the job nothing is written.
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step);
  if (!job) return;
  std::vector<ScheddScaleAcross::SpooledShare> held;
  for (const auto& [sid, sh] : _shares) {
    Step* other = nullptr;
    if (findStepLocked(sid, other) == job) held.push_back(sh);
  }
  // An empty file is not kept: the absence of one is how a restart learns that the job has no
  // shares.
  if (held.empty()) {
    dropSharesLocked(job->number);
    return;
  }
  std::string bytes;
  if (!ScheddScaleAcross::encodeShares(held, bytes)) {
    dprintfx(D_ALWAYS, "%s: the shares of job %s cannot be encoded; the spool keeps them as they were.\n", myName(),
             job->job->id().c_str());
    return;
  }
  // This is called after nearly every change, also for ones the file does not record. Comparing
  // with the bytes last queued saves those writes.
  auto it = _share_bytes.find(job->number);
  if (it != _share_bytes.end() && it->second == bytes) return;
  // Has to come before the queueing, which moves bytes away.
  _share_bytes[job->number] = bytes;
  if (_spool->queueFile(ScheddScaleAcross::shareFileName(job->number), std::move(bytes)) == 0)
    dprintfx(D_ALWAYS, "%s: the shares of job %s cannot be written to the spool.\n", myName(),
             job->job->id().c_str());
}

// The remembered bytes also tell that a file exists, so without an entry no removal is queued.
// That is why recoverShares fills _share_bytes for the files it takes.
void Schedd::dropSharesLocked(int32_t number) {
  auto it = _share_bytes.find(number);
  if (it == _share_bytes.end()) return;
  _share_bytes.erase(it);
  _spool->queueFileRemoval(ScheddScaleAcross::shareFileName(number));
}

// Takes the shares up again after a restart and returns how many. Files are read and decoded first
// without the jobs lock, then matched with the jobs under it. The jobs must be recovered before
// this is called: a file whose job is not in _jobs is removed.
int Schedd::recoverShares() {
  static const char* const who = "int Schedd::recoverShares()";
  struct Read {
    int32_t number;
    std::string name, bytes;
    std::vector<ScheddScaleAcross::SpooledShare> shares;
  };
  std::vector<Read> files;
  for (const std::string& name : _spool->namesWithPrefix(ScheddScaleAcross::SHARE_FILE_PREFIX)) {
    const std::string digits = name.substr(strlen(ScheddScaleAcross::SHARE_FILE_PREFIX));
    int64_t number = 0;
    // Nine digits at most keep the number within 32 bits, and a leading zero is refused so that a
    // job has one file name. "share.12" passes; "share.012", "share.0" and "share.12a" are moved
    // aside.
    bool numeric = !digits.empty() && digits.size() <= 9 && digits[0] >= '1' && digits[0] <= '9';
    for (char c : digits) {
      numeric = numeric && c >= '0' && c <= '9';
      number = number * 10 + (c - '0');
    }
    Read r;
    r.name = name;
    std::string why;
    if (!numeric) {
      _spool->moveAside(name, "it is no share file of a job number");
      continue;
    }
    r.number = static_cast<int32_t>(number);
    // The read comes first and the decoding runs only on a file read whole; whichever fails has
    // set why.
    if (ScheddSpool::readWhole(_spool->directory() + "/" + name, MAX_SHARE_FILE, r.bytes, why) != 0 ||
        !ScheddScaleAcross::decodeShares(r.bytes, r.shares, why)) {
      _spool->moveAside(name, why);
      continue;
    }
    // Their machines, another cluster's, get records of their own to be reached by name.
    for (const ScheddScaleAcross::SpooledShare& sh : r.shares)
      for (const SpooledStep::Machine& m : sh.run.machines)
        if (Machine* x = Machine::get_machine(m.name.c_str())) x->rel_ref(who);
    files.push_back(std::move(r));
  }
  int taken = 0;
  const int64_t now = static_cast<int64_t>(Clock::now());
  MutexGuard g(_jobs_lock);
  for (Read& r : files) {
    bool held = false;
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j && !held; j = _jobs.next(cur)) held = j->number == r.number;
    if (!held) {
      // Its job left the spool before the file's removal was on disk.
      dprintfx(D_ALWAYS, "%s: the share file %s of a job no longer held is removed.\n", myName(), r.name.c_str());
      _spool->queueFileRemoval(r.name);
      continue;
    }
    std::string why;
    // All the shares are judged before any is taken, so that a file with a bad one is moved aside
    // whole and leaves nothing of it in _shares.
    for (const ScheddScaleAcross::SpooledShare& sh : r.shares) {
      Step* step = nullptr;
      SpooledJob* job = findStepLocked(sh.run.id, step);
      if (!job || job->number != r.number) why = "it holds a share of step " + log_escaped(sh.run.id) + ", no step of job " + std::to_string(r.number) + " held here";
      else if (!(step->stepVars().flags() & StepVars::SCALE_ACROSS)) why = "its step " + sh.run.id + " is no scale-across step";
      else if (_shares.count(sh.run.id)) why = "it holds step " + sh.run.id + " twice";
      if (!why.empty()) break;
    }
    if (!why.empty()) {
      _spool->moveAside(r.name, why);
      continue;
    }
    for (const ScheddScaleAcross::SpooledShare& sh : r.shares) {
      RemoteShare& x = _shares[sh.run.id];
      // Assigns the spooled part only. What RemoteShare adds, such as the count of silences,
      // starts out fresh.
      static_cast<ScheddScaleAcross::SpooledShare&>(x) = sh;
      // Followed anew from the start: the start bound counts from now.
      x.run.ordered_at = now;
      dprintfx(D_ALWAYS, "Step %s: its share on cluster %s dispatched at %d is followed again, on %d machines.\n",
               sh.run.id.c_str(), sh.cluster.c_str(), static_cast<int>(sh.run.dispatch_time),
               static_cast<int>(sh.run.machines.size()));
      ++taken;
    }
    // Records what is on disk: an unchanged share is not written again, and the file can be
    // removed when the last share ends.
    _share_bytes[r.number] = r.bytes;
  }
  return taken;
}

// Whether a peer is the startd of a machine that now runs a share. It must come over a stream with
// a MUNGE credential of a daemon's uid, name a machine of a share held here, and connect from an
// address of that machine. Once the share has ended the answer is false.
bool Schedd::isShareStartd(const PeerIdentity& peer) {
  static const char* const who = "bool Schedd::isShareStartd(const PeerIdentity&)";
  if (peer.kind() != PeerIdentity::STREAM || peer.source() != PeerIdentity::SOURCE_MUNGE ||
      !peer.has_credentials())
    return false;
  const std::string machine = peer.machine_name().c_str();
  if (machine.empty()) return false;
  {
    ConfigReadGuard g(who);
    if (!PeerCheck::isDaemonUid(peer.uid(), VtConfig::current())) return false;
  }
  bool found = false;
  {
    MutexGuard g(_jobs_lock);
    for (const auto& [id, sh] : _shares)
      for (const SpooledStep::Machine& m : sh.run.machines) found = found || m.name == machine;
  }
  if (!found) return false;
  // Looked up after both locks are released, because resolving a name can take long.
  const std::vector<std::string> addrs = Socket::hostAddresses(machine.c_str());
  return std::find(addrs.begin(), addrs.end(), std::string(peer.address_text().c_str())) != addrs.end();
}

// Decides for whom a machine may report a step's end. Returns 1 with cluster empty for a machine
// of this cluster, 1 with the cluster's name for a machine of the step's share, and 0 with why for
// others. This cluster's own configuration is asked first and wins.
int Schedd::stepEndSender(const std::string& machine, const std::string& id, std::string& cluster,
                          std::string& why) {
  static const char* const who = "int Schedd::stepEndSender(...)";
  cluster.clear();
  {
    ConfigReadGuard g(who);
    const StanzaTrees* trees = VtConfig::current();
    VtConfig* stanza = trees ? trees->find(machine.c_str(), VT_MACHINE_STANZA) : nullptr;
    // The default stanza does not count, as it is not the machine's own and would make an unknown
    // name pass for a configured machine.
    if (stanza && !stanza->is_default()) return 1;
  }
  MutexGuard g(_jobs_lock);
  if (RemoteShare* sh = shareOfMachineLocked(id, machine)) {
    cluster = sh->cluster;
    return 1;
  }
  why = "machine " + machine + " is no machine of this cluster and runs no share of step " + log_escaped(id);
  return 0;
}
