#include "peers/startd/Startd.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>

#include "peers/startd/MachineProbe.h"
#include "peers/startd/StartdCommands.h"
#include "peers/startd/StepOrder.h"
#include "peers/startd/StepRecord.h"
#include "peers/startd/StepRunner.h"
#include "peers/startd/StepWorkload.h"
#include "client/VtQueryZormStat.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "config/VtMcm.h"
#include "config/VtPCore.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/RSetReq.h"
#include "model/VtRunpolicy.h"
#include "log/Printer.h"
#include "model/VtAdapter.h"
#include "model/VtMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "model/VtResource.h"
#include "model/VtSwitchAdapter.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "net/PeerIdentity.h"
#include "net/TransActionCounter.h"
#include "process/PeerCheck.h"
#include "sync/ProcessMgr.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

BitArray bitsOf(const std::vector<int>& cpus, int width) {
  BitArray b(width);
  for (int c : cpus) b.set(c);
  return b;
}

Machine* alloc_vt_machine() { return new VtMachine(); }

}  // namespace

Startd* Startd::theStartd = nullptr;

Startd::Startd() {
  theStartd = this;
  Machine::_allocFcn = alloc_vt_machine;
  setPeerDirectory(this);
}

Startd::~Startd() {
  stopConnections();
  {
    MutexGuard g(_steps_lock);
    for (auto& [id, r] : _steps) r->killGroup("the startd stops");
  }
  // The runners stay: watcher threads may still hold them until the process ends.
  if (theStartd == this) theStartd = nullptr;
}

void Startd::usage() {
  dprintfx(D_ALWAYS, "Usage: %s [-f] [-d] [-c directory] [-C directory]\n", myName());
}

void Startd::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  StartdCommands::fill(commandTable());
  ProcessMgr::instance().init();
}

void Startd::config() {
  static const char* const who = "virtual void Startd::config()";
  if (readConfiguration(who, [this] { readSettings(); }) < 0) return;
  if (init_log() < 0) return;
  if (startFailed()) return;
  // Its orders come over TCP: without credentials the startd cannot serve.
  if (checkMunge() < 0) {
    startFailure("%s: munged cannot make credentials; the startd cannot serve.\n", myName());
    return;
  }
  // Before any order is served: what still runs of an earlier startd's steps is ended.
  if (recoverSteps() < 0) return;
  dprintfx(D_ALWAYS, "%s: machine %s, port %d.\n", myName(), _machine_name.c_str(), _stream_port);
}

void Startd::readSettings() {
  VtCluster* c = VtConfig::this_cluster;
  const StanzaTrees* trees = VtConfig::current();
  if (!c || !trees) return;
  // The machine this startd serves: VANTREL_MACHINE, else this host's machine.
  if (const char* m = getenv("VANTREL_MACHINE"); m && *m) {
    _machine_name = m;
  } else {
    _machine_name = trees->local_machine_name();
  }
  _log = c->daemon_log("STARTD_LOG", "StartLog");
  _debug_flags = c->get_string("STARTD_DEBUG").c_str();
  _stream_port = c->get_int("STARTD_STREAM_PORT");
  _execute = c->get_string("EXECUTE");
  // The schedd that ordered a step is told of its end at its machine's address.
  VtMachine::setDaemonPort(VtMachine::SCHEDD, c->get_int("SCHEDD_STREAM_PORT"));
  // The checkpoint orders go to the master of this machine (its own port when its stanza
  // gives one).
  VtMachine::setDaemonPort(VtMachine::MASTER, c->get_int("MASTER_STREAM_PORT"));
  VtMachine::loadMachineStanzas(*trees, VtMachine::MASTER_PORT, "void Startd::readSettings()");
  VtConfig* self = trees->find(_machine_name, VT_MACHINE_STANZA);
  if (!self) {
    startFailure("%s: machine %s is not a machine of the configuration.\n", myName(),
                 _machine_name.c_str());
    return;
  }
  if (int p = self->get_int("startd_stream_port"); p > 0) _stream_port = p;
  // Several machines on one host: each startd listens on its own machine's address.
  _listen_address = self->own_address();
  if (readAdapters(*self) < 0) return;
  _cpus_override = self->get_int("cpus");
  _mcms_override = self->get_int("mcms");
  _rset_support = self->get_choice("rset_support");
  _memory_override_mb = self->get_int("memory");
  _features = self->get_list("feature");
  _machine_group = self->get_string("machine_group");
  _max_starters = self->get_int("max_starters");
  _max_dstg_starters = self->get_int("max_dstg_starters");
  _start_expr = self->get_string("start");
  if (_start_expr.empty()) _start_expr = DEFAULT_START;
  _classes.clear();
  for (const auto& [name, stanza] : trees->tree(VT_CLASS_STANZA))
    if (name != "default") _classes.push_back(name);
  VtMachine::setDaemonPort(VtMachine::STARTD, _stream_port);
  if (!ownMachine()) {
    if (Machine* m = Machine::get_machine(_machine_name.c_str())) {
      setOwnMachine(dynamic_cast<VtMachine*>(m));
      if (!ownMachine()) m->rel_ref("void Startd::readSettings()");
    }
  }
  applyPeerSettings(_machine_name.c_str());
}

int Startd::readAdapters(const VtConfig& machine) {
  const StanzaTrees* trees = VtConfig::current();
  _adapters.clear();
  for (const std::string& name : machine.get_list("adapter_stanzas")) {
    VtConfig* a = trees ? trees->find(name, VT_ADAPTER_STANZA) : nullptr;
    if (!a || a->is_default()) {
      startFailure("%s: machine %s names the adapter stanza %s, which the configuration does "
                   "not have.\n", myName(), _machine_name.c_str(), name.c_str());
      return -1;
    }
    Adapter ad;
    ad.name = a->get_string("adapter_name");
    if (ad.name.empty()) ad.name = name;
    ad.network_type = a->get_string("network_type");
    ad.network_id = a->get_int("network_id");
    ad.windows = a->get_int("windows");
    ad.mcm = a->get_int("mcm");
    ad.ready = a->get_bool("ready");
    _adapters.push_back(ad);
  }
  return 0;
}

const char* Startd::netprocessUnixPath() {
  if (_unix_path.empty()) {
    string& d = commDirectory();
    if (!d.empty()) _unix_path = std::string(d.c_str()) + "/Vantrel_startd_stream";
  }
  return _unix_path.c_str();
}

void Startd::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
}

void Startd::handleSighup() {
  static const char* const who = "virtual void Startd::handleSighup()";
  dprintfx(D_ALWAYS, "%s: SIGHUP received; rereading the configuration.\n", myName());
  if (rereadConfiguration(who, [this] { rereadSettings(); }) < 0) return;
  reportMachine();
}

void Startd::rereadSettings() {
  VtCluster* c = VtConfig::this_cluster;
  const StanzaTrees* trees = VtConfig::current();
  keptUntilRestart("STARTD_LOG", _log, c->daemon_log("STARTD_LOG", "StartLog"));
  VtConfig* self = trees->find(_machine_name, VT_MACHINE_STANZA);
  if (!self) {
    dprintfx(D_ALWAYS, "%s: machine %s is no longer a machine of the configuration; it is "
             "served as before until a restart.\n", myName(), _machine_name.c_str());
  } else {
    int port = self->get_int("startd_stream_port");
    if (port <= 0) port = c->get_int("STARTD_STREAM_PORT");
    keptUntilRestart("the startd's port", std::to_string(_stream_port), std::to_string(port));
    keptUntilRestart("the machine's address", _listen_address, self->own_address());
    _cpus_override = self->get_int("cpus");
    _mcms_override = self->get_int("mcms");
    _rset_support = self->get_choice("rset_support");
    _memory_override_mb = self->get_int("memory");
    _features = self->get_list("feature");
    _machine_group = self->get_string("machine_group");
  }
  _debug_flags = c->get_string("STARTD_DEBUG").c_str();
  if (Printer* p = Printer::defPrinter()) {
    string unknown;
    p->set_flags(debugFlagsFromText(_debug_flags.c_str(), unknown));
    if (!unknown.empty())
      dprintfx(D_ALWAYS, "%s: unknown debug categories ignored: %s\n", myName(), unknown.c_str());
  }
  applyPeerSettings(_machine_name.c_str());
  dprintfx(D_ALWAYS, "%s: configuration reread: STARTD_DEBUG \"%s\", cpus %d, mcms %d, memory %lld, "
           "%d features; the adapters stay as read at start-up.\n", myName(), _debug_flags.c_str(),
           _cpus_override, _mcms_override, static_cast<long long>(_memory_override_mb),
           static_cast<int>(_features.size()));
}

void Startd::handleSigterm() {
  announceShutdown();
  VtNetProcess::handleSigterm();
}

void Startd::handleSigint() {
  announceShutdown();
  VtNetProcess::handleSigint();
}

void Startd::announceShutdown() {
  // Time the central manager has to hear that this startd stops.
  constexpr int SHUTDOWN_NOTICE_MS = 5000;
  std::vector<StepRunner*> killed;
  {
    // A report being built is queued before the notice; none follows it.
    MutexGuard r(_report_lock);
    MutexGuard g(_steps_lock);
    _stopping = true;
    for (auto& [id, r] : _steps)
      if (r->killGroup("the startd stops") == 0) killed.push_back(r);
  }
  // Reaped, the killed steps leave no record behind (the runners are never deleted once
  // the startd stops).
  constexpr int REAP_MS = 5000;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(REAP_MS);
  for (StepRunner* r : killed) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()).count());
    int status = 0;
    if (left <= 0 || !r->timed_wait(left, status)) break;
  }
  if (queueCentralManager(new StartdShutdownOutboundTransaction()) &&
      !_cm_queue.drain(SHUTDOWN_NOTICE_MS))
    dprintfx(D_ALWAYS, "%s: the central manager was not told of the shutdown within %d "
             "seconds.\n", myName(), SHUTDOWN_NOTICE_MS / 1000);
}

void Startd::startThreads() {
  if (startStreamConnectionThread() < 0) return;
  if (startUnixConnectionThread() < 0) return;
  reportMachine();
}

int Startd::identifyPeer(PeerIdentity& peer) {
  static const char* const who = "virtual int Startd::identifyPeer(PeerIdentity&)";
  return PeerCheck::classify_locked(peer, who) && Machine::attach_peer(peer, ownMachine(), who);
}

void Startd::releasePeer(PeerIdentity& peer) {
  Machine::release_peer(peer, "virtual void Startd::releasePeer(PeerIdentity&)");
}

// ---- steps ----

int Startd::recoverSteps() {
  if (!_execute.empty()) {
    if (_machine_name.find('/') != std::string::npos || _machine_name[0] == '.') {
      startFailure("%s: machine %s cannot name a directory of EXECUTE.\n", myName(),
                   _machine_name.c_str());
      return -1;
    }
    _record_dir = _execute + "/" + _machine_name;
    if (mkdir(_record_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      startFailure("%s: cannot make the directory of the step records %s: %s.\n", myName(),
                   _record_dir.c_str(), strerror(errno));
      return -1;
    }
  } else {
    _record_dir = commDirectory().c_str();
  }
  // A record names a process group the startd kills: only the startd may write there.
  struct stat st;
  if (lstat(_record_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    startFailure("%s: the directory of the step records %s must be a directory of uid %d that "
                 "no one else may write.\n", myName(), _record_dir.c_str(),
                 static_cast<int>(geteuid()));
    return -1;
  }
  DIR* d = opendir(_record_dir.c_str());
  if (!d) {
    startFailure("%s: cannot read the directory of the step records %s: %s.\n", myName(),
                 _record_dir.c_str(), strerror(errno));
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strncmp(e->d_name, "step.", 5) == 0) names.emplace_back(e->d_name);
  closedir(d);
  int ended = 0;
  for (const std::string& name : names) {
    std::string path = _record_dir + "/" + name;
    // A temporary record: that startd died before its step was let run.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      ::unlink(path.c_str());
      continue;
    }
    StepRecord rec;
    if (!StepRecord::read(path, rec)) {
      dprintfx(D_ALWAYS, "%s: %s is not a step record; it is removed.\n", myName(), path.c_str());
      ::unlink(path.c_str());
      continue;
    }
    if (rec.stillRuns()) {
      dprintfx(D_ALWAYS, "Step %s: its run dispatched at %d still runs from an earlier startd "
               "as process group %d; it is ended before any order is served.\n",
               rec.step_id.c_str(), static_cast<int>(rec.dispatch_time),
               static_cast<int>(rec.pgid));
      constexpr int END_MS = 10000;
      if (!rec.end(END_MS)) {
        startFailure("%s: step %s still runs as process group %d after SIGKILL; the startd "
                     "cannot serve.\n", myName(), rec.step_id.c_str(), static_cast<int>(rec.pgid));
        return -1;
      }
      ++ended;
    }
    ::unlink(path.c_str());
  }
  if (ended)
    dprintfx(D_ALWAYS, "%s: %d steps of an earlier startd ended; their schedds find them "
             "unknown here.\n", myName(), ended);
  return 0;
}

void Startd::startStep(const StepOrder& order, StepReport& report,
                       const std::string& schedd_machine, bool schedd_remote) {
  report = StepReport();
  report.step_id = order.step_id;
  {
    MutexGuard g(_steps_lock);
    if (_stopping || _drained || _suspended || _flushed) {
      report.state = StepReport::START_FAILED;
      report.reason = _stopping    ? "the startd is stopping"
                      : _suspended ? "the startd is suspended"
                      : _flushed   ? "the startd is flushed"
                                   : "the startd is drained";
      return;
    }
    auto it = _steps.find(order.step_id);
    if (it != _steps.end()) {
      StepReport known = it->second->report();
      bool same_run = it->second->dispatchTime() == order.dispatch_time;
      bool ended = known.state == StepReport::COMPLETED || known.state == StepReport::VACATED;
      // A repeated order does not start the step twice; its run is reported as it is. A run
      // vacated here is over: an order of the same dispatch time is the step's next run.
      if (same_run && known.state != StepReport::START_FAILED && known.state != StepReport::VACATED) {
        report = known;
        return;
      }
      if (!same_run && !ended && known.state != StepReport::START_FAILED) {
        report.state = StepReport::START_FAILED;
        report.dispatch_time = order.dispatch_time;
        report.reason = "the step still runs from its start dispatched at " +
                        std::to_string(it->second->dispatchTime());
        return;
      }
      // A later run of an ended step starts anew; a failed start is tried again.
      if (known.state == StepReport::START_FAILED) {
        _live.erase(std::remove(_live.begin(), _live.end(), it->second), _live.end());
        delete it->second;
      } else {
        _earlier_runs.push_back(it->second);
      }
      _steps.erase(it);
    }
    StepRunner* r = new StepRunner(order);
    r->setRecordDirectory(_record_dir);
    r->setScheddMachine(schedd_machine, schedd_remote);
    _steps[order.step_id] = r;
    _live.push_back(r);
    if (r->start() == 0) {
      ThreadAttrs attrs;
      if (Thread::start(attrs, &Startd::watchStep, r, 0, "step watcher") < 0)
        r->killGroup("no thread to watch the step");
    }
    report = r->report();
  }
  reportMachine();
}

void Startd::watchStep(void* arg) {
  // The runner outlives this thread: the startd keeps it for its reports.
  StepRunner* r = static_cast<StepRunner*>(arg);
  // The limit is looked at again at least every second: the schedd may change it (256).
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    int64_t limit_ms = static_cast<int64_t>(r->wallClockLimit()) * 1000;
    int64_t slice = WATCH_SLICE_MS;
    if (limit_ms > 0) {
      int64_t ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started).count();
      if (ran >= limit_ms) {
        dprintfx(D_ALWAYS, "Step %s: hard wall clock limit of %d seconds reached.\n",
                 r->stepId().c_str(), static_cast<int>(limit_ms / 1000));
        r->killGroup("hard wall clock limit reached");
        break;
      }
      slice = std::min<int64_t>(slice, limit_ms - ran);
    }
    if (r->timed_wait(static_cast<int>(slice), status)) break;
  }
  r->wait();
  StepReport rep = r->report();
  if (rep.signal)
    dprintfx(D_ALWAYS, "Step %s: completed, killed by signal %d.\n", rep.step_id.c_str(),
             rep.signal);
  else
    dprintfx(D_ALWAYS, "Step %s: completed, exit status %d.\n", rep.step_id.c_str(),
             rep.exit_status);
  // The end goes out as soon as the program is reaped: to its schedd, then the machine.
  if (theStartd) {
    theStartd->reportEnd(r);
    theStartd->reportMachine();
  }
}

void Startd::reportEnd(StepRunner* r) {
  static const char* const who = "void Startd::reportEnd(StepRunner*)";
  const std::string& name = r->scheddMachine();
  if (name.empty()) return;
  StepReport rep = r->report();
  // Another cluster's schedd has no machine stanza here: its host gets a record of its own,
  // reached by name at the installation's schedd port.
  Machine* m = r->scheddRemote() ? Machine::get_machine(name.c_str()) : Machine::find_machine(name.c_str());
  VtMachine* vm = dynamic_cast<VtMachine*>(m);
  if (!vm) {
    dprintfx(D_ALWAYS, "Step %s: machine %s of its schedd is not a machine of the configuration; "
             "the schedd learns the end from its status order.\n", rep.step_id.c_str(),
             name.c_str());
  } else {
    ConfigReadGuard g(who);
    vm->queueSchedd(new StepEndedOutboundTransaction(rep, vm->getLastKnownVersion()));
  }
  if (m) m->rel_ref(who);
}

int Startd::removeStep(const std::string& id, const char* why) {
  MutexGuard g(_steps_lock);
  auto it = _steps.find(id);
  if (it == _steps.end()) return -1;
  return it->second->killGroup(why);
}

int Startd::changeLimit(const std::string& id, int64_t hard, int64_t soft) {
  MutexGuard g(_steps_lock);
  auto it = _steps.find(id);
  if (it == _steps.end() || !it->second->running()) return 0;
  StepRunner* r = it->second;
  int32_t old = r->wallClockLimit();
  int32_t seconds = hard <= 0 ? 0 : static_cast<int32_t>(hard < INT32_MAX ? hard : INT32_MAX);
  r->setWallClockLimit(seconds);
  dprintfx(D_ALWAYS, "Step %s: hard wall clock limit %d seconds (was %d), soft %lld.\n",
           id.c_str(), static_cast<int>(seconds), static_cast<int>(old),
           static_cast<long long>(soft));
  return 1;
}

int Startd::signalStep(const std::string& id, int sig) {
  MutexGuard g(_steps_lock);
  auto it = _steps.find(id);
  if (it == _steps.end()) return -1;
  pid_t pid = it->second->pid();
  if (!it->second->running() || pid <= 0) return -1;
  return ::kill(-pid, sig) == 0 ? 0 : -1;
}

void Startd::verifySteps() {
  int held = 0, running = 0;
  {
    MutexGuard g(_steps_lock);
    for (auto& [id, r] : _steps) {
      StepReport rep = r->report();
      ++held;
      if (rep.state == StepReport::RUNNING || rep.state == StepReport::STARTING) ++running;
      dprintfx(D_ALWAYS, "VerifyJobs: step %s, dispatched at %d: %s.\n", id.c_str(),
               static_cast<int>(rep.dispatch_time), StepReport::stateName(rep.state));
    }
  }
  dprintfx(D_ALWAYS, "VerifyJobs: %d steps held, %d of them running.\n", held, running);
  reportMachine();
}

StepReport Startd::stepReport(const std::string& id) {
  MutexGuard g(_steps_lock);
  auto it = _steps.find(id);
  if (it == _steps.end()) {
    StepReport r;
    r.step_id = id;
    r.reason = "no such step";
    return r;
  }
  return it->second->report();
}

int32_t Startd::workload(const std::string& id, ZormStat& out) {
  {
    ConfigReadGuard g("int32_t Startd::workload(const std::string&, ZormStat&)");
    if (!VtConfig::this_cluster || !VtConfig::this_cluster->zorm())
      return VtQueryZormStat::NOT_ENFORCED;
  }
  StepRunner* r = nullptr;
  {
    MutexGuard g(_steps_lock);
    auto it = _steps.find(id);
    // A runner that has started is never deleted (only one that failed to start is).
    if (it != _steps.end() && it->second->running() &&
        it->second->report().state == StepReport::RUNNING)
      r = it->second;
  }
  StepWorkload w;
  // Measured without the lock; a step that ended meanwhile no longer runs.
  if (!r || !w.measure(r->pid()) || !r->running()) return VtQueryZormStat::NOT_RUNNING;
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < 0 ? 0 : v));
  };
  int64_t real_hw = w.hwm_kb > w.rss_kb ? w.hwm_kb : w.rss_kb;
  int64_t virt_hw = w.vpeak_kb > w.vsize_kb ? w.vpeak_kb : w.vsize_kb;
  r->keepHighWater(real_hw, virt_hw);
  out.step_id = id;
  out.cpu_snapshot = clamp32(w.cpuPercent());
  out.cpu_total = w.cpuMs();
  out.real_memory_snapshot = clamp32(w.rss_kb);
  out.real_memory_high_water = real_hw;
  out.virtual_memory_snapshot = w.vsize_kb;
  out.virtual_memory_high_water = virt_hw;
  out.large_page_snapshot = clamp32(w.hugetlb_kb);
  return VtQueryZormStat::OK;
}

int Startd::runningSteps() {
  MutexGuard g(_steps_lock);
  int n = 0;
  size_t kept = 0;
  for (StepRunner* r : _live) {
    int32_t s = r->report().state;
    if (s != StepReport::RUNNING && s != StepReport::STARTING) continue;   // ended for good
    ++n;
    _live[kept++] = r;
  }
  _live.resize(kept);
  return n;
}

// ---- the master's orders ----

bool Startd::isOwnMaster(const PeerIdentity& peer) {
  return PeerCheck::isOwnMaster(peer, _machine_name.c_str());
}

void Startd::control(int code, bool pass_on, const CtlParms* request) {
  const char* what = nullptr;
  int signalled = 0;
  std::string classes;
  {
    MutexGuard g(_steps_lock);
    int sig = 0;
    bool vacate = false;
    switch (code) {
      case StartdCommands::DRAIN:
        _drained = true;
        what = "drained: no new step starts";
        break;
      case StartdCommands::SUSPEND:
        if (!_suspended) sig = SIGSTOP;
        _suspended = true;
        what = "suspended: its steps are stopped and no new step starts";
        break;
      case StartdCommands::FLUSH:
        _flushed = true;
        vacate = true;
        what = "flushed: its steps are vacated and no new step starts";
        break;
      case StartdCommands::RESUME:
        if (_suspended) sig = SIGCONT;
        _drained = _suspended = _flushed = false;
        what = "resumed";
        break;
      case StartdCommands::DRAIN_CLASS:
      case StartdCommands::RESUME_CLASS: {
        if (!request || request->names.empty() || request->names.front().empty()) break;
        const bool drain = code == StartdCommands::DRAIN_CLASS;
        std::vector<std::string> names;
        if (request->names.front() == "allclasses") {
          names.push_back("");
          names.insert(names.end(), _classes.begin(), _classes.end());
        } else {
          for (const std::string& n : request->names) {
            if (n.empty() || std::find(_classes.begin(), _classes.end(), n) == _classes.end()) {
              dprintfx(D_ALWAYS, "%s: class %s is not configured here; skipped.\n", myName(),
                       log_escaped(n).c_str());
              continue;
            }
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
          }
        }
        for (const std::string& n : names) {
          if (drain) _drained_classes.insert(n);
          else _drained_classes.erase(n);
          classes += classes.empty() ? "" : " ";
          classes += n.empty() ? "(unnamed)" : n;
        }
        what = drain ? "class drained:" : "class resumed:";
        break;
      }
      default:
        break;
    }
    for (auto& [id, r] : _steps) {
      pid_t pid = r->pid();
      if (!r->running() || pid <= 0) continue;
      if (vacate && r->vacate("the startd is flushed") == 0) ++signalled;
      else if (sig && ::kill(-pid, sig) == 0) ++signalled;
    }
  }
  if (!what) {
    dprintfx(D_ALWAYS, "%s: order %d is not known or names no class; nothing changes.\n", myName(),
             code);
    return;
  }
  if (code == StartdCommands::DRAIN_CLASS || code == StartdCommands::RESUME_CLASS)
    dprintfx(D_ALWAYS, "%s: %s %s.\n", myName(), what, classes.empty() ? "none" : classes.c_str());
  else
    dprintfx(D_ALWAYS, "%s: the startd is %s (%d steps signalled).\n", myName(), what, signalled);
  // The central manager hears of the master's order from the startd that carried it out.
  if (pass_on && code != StartdCommands::SUSPEND && code != StartdCommands::FLUSH)
    queueCentralManager(new StartdStateOutboundTransaction(code, request));
  reportMachine();
}

std::vector<std::string> Startd::drainedClasses() {
  MutexGuard g(_steps_lock);
  return std::vector<std::string>(_drained_classes.begin(), _drained_classes.end());
}

int Startd::captureEvent(const std::string& event) {
  const std::string name = log_escaped(event);
  std::vector<StepRunner*> running;
  {
    MutexGuard g(_steps_lock);
    // A runner that has started is never deleted: it may be measured without the lock.
    for (auto& [id, r] : _steps)
      if (r->running() && r->report().state == StepReport::RUNNING) running.push_back(r);
  }
  int captured = 0;
  for (StepRunner* r : running) {
    StepWorkload w;
    // A step that ended meanwhile has nothing more to capture.
    if (!w.measure(r->pid()) || !r->running()) continue;
    int64_t real_hw = w.hwm_kb > w.rss_kb ? w.hwm_kb : w.rss_kb;
    int64_t virt_hw = w.vpeak_kb > w.vsize_kb ? w.vpeak_kb : w.vsize_kb;
    r->keepHighWater(real_hw, virt_hw);
    dprintfx(D_ALWAYS, "AcctEvent %s: step %s: CPU time %lld ms, largest memory %lld KiB.\n",
             name.c_str(), r->stepId().c_str(), static_cast<long long>(w.cpuMs()),
             static_cast<long long>(real_hw));
    ++captured;
  }
  dprintfx(D_ALWAYS, "AcctEvent %s: %d running steps captured.\n", name.c_str(), captured);
  return captured;
}

// ---- the machine ----

const char* Startd::stateFor(int running, int cpus) {
  if (running <= 0) return "Idle";
  return running >= cpus ? "Busy" : "Running";
}

void Startd::centralManagerChanged(const std::string& name) {
  CentralManagerQueue::setCentralManager(name);
  dprintfx(D_ALWAYS, "%s: the central manager is %s; the machine is reported to it.\n", myName(),
           name.empty() ? "the first of the configuration" : name.c_str());
  reportMachine();
}

void Startd::reportMachine() {
  MutexGuard g(_report_lock);
  {
    // After the shutdown notice the central manager must not take this startd for up again.
    MutexGuard s(_steps_lock);
    if (_stopping) return;
  }
  MachineProbe probe;
  probe.probe();
  probe.override(_cpus_override, _mcms_override, _memory_override_mb);
  int running = runningSteps();
  int ncpus = static_cast<int>(probe.cpus.size());
  const char* state = stateFor(running, ncpus);
  std::set<std::string> drained;
  {
    MutexGuard g(_steps_lock);
    if (_suspended)
      state = "Suspend";
    else if (_flushed)
      state = "Flush";
    else if (_drained)
      state = "Drain";
    drained = _drained_classes;
  }

  VtMachine m;
  m.set_name(_machine_name.c_str());
  m.set_startd_state(string(state));
  m.set_startd_running(running);
  m.set_opsys(string("Linux"));
  m.set_architecture(string(probe.arch.c_str()));
  m.set_free_real_memory(probe.free_memory_mb);
  m.set_cpus(ncpus);
  m.set_swap_space(probe.swap_kb);
  m.set_real_memory(probe.memory_mb);
  // Disk: the file system of the startd's own files (its log); tmp: the temporary directory.
  std::string where = _log.empty() ? std::string("/") : _log.substr(0, _log.find_last_of('/') + 1);
  m.set_disk(MachineProbe::freeKb(where.empty() ? std::string("/") : where));
  m.set_tmp(MachineProbe::freeKb("/tmp"));
  SimpleVector<string> features(0, 5);
  for (const std::string& f : _features) features.insert(string(f.c_str()));
  m.set_features(features);
  struct timeval now;
  gettimeofday(&now, nullptr);
  m.set_startd_enteredstate(static_cast<int32_t>(now.tv_sec));
  m.set_startd_microsec_time(static_cast<int32_t>(now.tv_usec));
  const int starters = _max_starters > 0 ? _max_starters : ncpus;
  VtRunpolicy* policy = new VtRunpolicy();
  policy->_max_starters = starters;
  policy->_max_dstg_starters = _max_dstg_starters;
  policy->_start_expr = string(_start_expr.c_str());
  // Steps without a class have the unnamed one.
  // Each report replaces the run classes the central manager holds: the drained ones carry
  // their mark. The data-staging class has the data-staging starters.
  auto runclass = [&](const std::string& c) {
    VtRunclass* rc = new VtRunclass(string(c.c_str()), c == kDataStageClass ? _max_dstg_starters : starters);
    if (drained.count(c)) rc->_drain = VtRunclass::DRAIN_CLASS;
    policy->addRunclass(rc);
  };
  runclass("");
  for (const std::string& c : _classes) runclass(c);
  m.set_runpolicy(policy);
  m.resources().add(new VtResource(string("ConsumableCpus"), static_cast<uint64_t>(ncpus)));
  m.resources().add(
      new VtResource(string("ConsumableMemory"), static_cast<uint64_t>(probe.memory_mb)));

  for (const Adapter& ad : _adapters) {
    VtAdapter* a;
    if (ad.network_id > 0) {
      VtSwitchAdapter* sw = new VtSwitchAdapter();
      sw->setNetworkId(static_cast<uint64_t>(ad.network_id));
      sw->setReady(ad.ready);
      sw->setMcmId(ad.mcm);
      sw->windowIds().setTotalWindows(ad.windows);
      a = sw;
    } else {
      a = new VtAdapter();
    }
    a->setAdapterName(string(ad.name.c_str()));
    a->setNetworkType(string(ad.network_type.c_str()));
    m.addAdapter(a);
  }

  int width = probe.cpus.empty() ? 0 : probe.cpus.back() + 1;
  CpuManager* cpu = new CpuManager();
  cpu->setAvailCpus(bitsOf(probe.cpus, width));
  McmManager* mcms = new McmManager();
  for (const auto& g2 : probe.mcms) {
    VtMcm* x = VtMcm::allocate();
    x->setMcmId(g2.id);
    x->setCpus(bitsOf(g2.cpus, width));
    mcms->addMcm(x);
  }
  PCoreManager* cores = new PCoreManager();
  for (const auto& g2 : probe.cores) {
    VtPCore* x = VtPCore::allocate();
    x->setCoreId(g2.id);
    x->setCpus(bitsOf(g2.cpus, width));
    cores->addCore(x);
  }
  // The record carries the CPU model with the resource-set support type it serves (only
  // there does the type travel); the model follows the record as well, as before.
  m.setCpuDescription(cpu, mcms, cores, m.smt_state(), _rset_support);
  // The machine's instance of its configured machine group; the swap space travels in the
  // machine record.
  VtMachineGroupInstance instance;
  instance.set_machine_group_name(string(_machine_group.c_str()));
  VtStream out;
  string name(_machine_name.c_str());
  if (!out.route(name) || !out.route(static_cast<Element&>(instance)) || !out.route(static_cast<Element&>(m)) ||
      !out.route(static_cast<Element&>(*cpu)) ||
      !out.route(static_cast<Element&>(*mcms)) || !out.route(static_cast<Element&>(*cores)) ||
      !out.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: the machine report could not be built.\n", myName());
    return;
  }
  std::string buffer(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
  dprintfx(D_ALWAYS, "%s: machine %s: %d CPUs, %d MCMs (%s), %d cores, %lld MiB, %d adapters, state "
           "%s, %d steps, %d starters.\n", myName(), _machine_name.c_str(), ncpus,
           static_cast<int>(probe.mcms.size()), enum_to_string(static_cast<RSetSupportType>(_rset_support)),
           static_cast<int>(probe.cores.size()),
           static_cast<long long>(probe.memory_mb), static_cast<int>(_adapters.size()), state,
           running, starters);
  queueCentralManager(new StartdInfoOutboundTransaction(std::move(buffer)));
}

int Startd::queueCentralManager(OutboundTransAction* tx) {
  static const char* const who = "int Startd::queueCentralManager(OutboundTransAction*)";
  ConfigReadGuard g(who);
  return _cm_queue.enqueue(tx, who);
}
