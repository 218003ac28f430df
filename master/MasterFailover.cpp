// The central manager role of the master: stand-by and active hosts, heartbeats, the
// take-over, the step back and the answers to the other masters.
#include <time.h>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/NorixErrorLog.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/FailoverCommands.h"
#include "master/Master.h"
#include "master/MasterCommands.h"
#include "model/CentralManagerQueue.h"
#include "model/VtMachine.h"
#include "net/DatagramSocket.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;
constexpr uint32_t kCMErrorLogId = 0xEF583C1A;

int32_t now_s() { return static_cast<int32_t>(::time(nullptr)); }

// Holds a lock for a scope, for write or for read.
struct Held {
  Held(Semaphore& s, bool write) : sem(s) { write ? sem.p() : sem.pr(); }
  ~Held() { sem.v(); }
  Semaphore& sem;
};

// The configuration lock for write for a scope.
struct ConfigWrite {
  explicit ConfigWrite(const char* who) : _who(who) { configuration_lock().p(_who); }
  ~ConfigWrite() { configuration_lock().v(_who); }
  const char* _who;
};

void reap_thread(void* d) {
  if (Master::theMaster) Master::theMaster->reapDaemon(static_cast<DaemonProcess*>(d));
}

void recycle_cm_thread(void* m) {
  Master* master = static_cast<Master*>(m);
  master->stopCentralManager(true);
  ConfigWrite g("static void recycle_cm_thread(void*)");
  master->startCentralManager();
}

}  // namespace

void CMRTimer::IntervalAction() {
  if (Master::theMaster) Master::theMaster->cmrTick();
}

void Master::cmr_init() {
  const StanzaTrees* trees = VtConfig::current();
  _cm_state = ROLE_NONE;
  _cm_expected = 0;
  _cm_self = 0;
  _cm_primary = 0;
  std::vector<std::string> cms = trees ? trees->central_manager_list() : std::vector<std::string>();
  _last_known_cm = cms.empty() ? std::string() : cms[0];
  CentralManagerQueue::setCentralManager(_last_known_cm);
  dprintfx(D_ALWAYS, "CentralManager = %s\n", _last_known_cm.c_str());
  // The record is written again once the manager is known.
  if (!_log_dir.empty()) ::unlink((_log_dir + "/Vantrel_CM").c_str());
  if (!cms.empty() && Machine::nameCompare(cms[0].c_str(), _host_name.c_str()) == 0) {
    _failover_flags |= CM_PRIMARY;
    _cm_state = ROLE_ACTIVE;
    _cm_state_time = now_s();
    _cm_primary = 1;
    dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", cms[0].c_str());
  } else {
    for (const std::string& c : cms) {
      if (Machine::nameCompare(c.c_str(), _host_name.c_str()) != 0) continue;
      _failover_flags |= CM_ALTERNATE;
      dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", _host_name.c_str());
      break;
    }
  }
  if (_failover_flags & CM_ALTERNATE) {
    static const char* const who = "void Master::cmr_init()";
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(CM);
    d->get_ref(who);
    int ok = d->validate();
    d->rel_ref(who);
    if (ok <= 0) {
      dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n",
               _host_name.c_str());
      VT_ERROR_LOG(kCMErrorLogId, "%s is unable to serve as alternate Central Manager",
                   _host_name.c_str());
      mail_to_admin("Vantrel Problem\n",
                    "Machine is unable to serve as an alternate central manager", 5);
      _failover_flags &= ~static_cast<uint32_t>(CM_ALTERNATE);
    } else {
      _cm_state = ROLE_STANDBY;
      _cm_state_time = now_s();
    }
  }
  _cmr_list.clear();
  int32_t now = now_s();
  for (size_t i = 0; i < cms.size(); ++i) {
    RecoveryEntry e;
    e.name = cms[i];
    e.last_heartbeat = now;
    e.alive = 1;
    dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", cms[i].c_str());
    if (Machine::nameCompare(cms[i].c_str(), _host_name.c_str()) == 0)
      _cm_self = static_cast<int>(i);
    _cmr_list.push_back(e);
  }
}

void Master::cm_timer_params() {
  VtCluster* c = VtConfig::this_cluster;
  if (!c) return;
  int interval = c->get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL");
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", interval);
  if (interval < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
    dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
             interval, DEFAULT_HEARTBEAT_INTERVAL);
    interval = DEFAULT_HEARTBEAT_INTERVAL;
  }
  int count = c->get_int("CENTRAL_MANAGER_TIMEOUT");
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", count);
  int64_t timeout;
  if (count < 1) {
    timeout = int64_t{DEFAULT_TIMEOUT_COUNT} * interval;
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", count);
    dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ",
             static_cast<int>(timeout));
  } else {
    timeout = int64_t{count} * interval;
  }
  // Periods travel to the timer in milliseconds: bounded so that they fit.
  constexpr int64_t kMaxSeconds = 2147483;
  _cm_interval = interval > kMaxSeconds ? static_cast<int>(kMaxSeconds) : interval;
  _cm_timeout = static_cast<int>(timeout > kMaxSeconds ? kMaxSeconds : timeout);
  if (_cm_primary)
    _cm_period = _cm_interval;
  else if (_failover_flags & CM_ALTERNATE)
    _cm_period = _cm_timeout;
  _cmr_timer.update_interval(_cm_period * 1000);
}

void Master::cmrTick() {
  int32_t now = now_s();
  dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", "CMRTimer::IntervalAction", now);
  int state, timeout;
  {
    ConfigReadGuard g("void Master::cmrTick()");
    state = _cm_state;
    timeout = _cm_timeout;
  }
  if (state == ROLE_STANDBY) {
    dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n",
             _cmr_timer.last_check);
    if (now - _cmr_timer.last_check >= timeout) {
      dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
      _cmr_timer.last_check = now;
      check_on_cm(now);
    }
  }
  {
    ConfigReadGuard g("void Master::cmrTick()");
    state = _cm_state;
    if (state == ROLE_ACTIVE) {
      dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n",
               _cmr_timer.last_send);
      if (now - _cmr_timer.last_send >= _cm_interval) {
        dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
        _cmr_timer.last_send = now;
        send_cm_heartbeats();
      }
    }
  }
}

void Master::check_on_cm(int32_t now) {
  ConfigWrite g("void Master::check_on_cm(time_t)");
  if (_cm_state != ROLE_STANDBY) return;
  for (int i = 0; i < _cm_self && i < static_cast<int>(_cmr_list.size()); ++i)
    if (now - _cmr_list[i].last_heartbeat >= _cm_timeout) _cmr_list[i].alive = 0;
  if (_cm_expected < 0 || _cm_expected >= static_cast<int>(_cmr_list.size())) return;
  if (_cmr_list[_cm_expected].alive) return;
  dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n",
           _cmr_list[_cm_expected].name.c_str());
  if (_cm_expected + 1 == _cm_self)
    enter_CM_state();
  else
    ++_cm_expected;
}

void Master::enter_CM_state() {
  dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n",
           _host_name.c_str());
  VT_ERROR_LOG(kCMErrorLogId, "Alternate Central Manager %s will become an active Central "
               "Manager.", _host_name.c_str());
  _cm_state = ROLE_ACTIVE;   // the daemon set counts the role from here
  startCentralManager();
  changeLastKnownCM(_host_name);
  updateCMRentry(_cm_self);
  _cm_period = _cm_interval;
  _cmr_timer.update_interval(_cm_period * 1000);
  send_cm_heartbeats();
  _cm_state_time = now_s();
  mail_to_admin("Vantrel Problem\n", "Central manager recovery took place", 20);
  scheddHostTimer().update_interval(ScheddHostTimer::FIRST_MS);
}

void Master::exit_CM_state(int position) {
  if (position < 0 || position >= static_cast<int>(_cmr_list.size())) return;
  dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n",
           _host_name.c_str());
  VT_ERROR_LOG(kCMErrorLogId, "Alternate Central Manager %s will return to stand-by state",
               _host_name.c_str());
  const std::string& to = _cmr_list[position].name;
  dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n", to.c_str());
  if (Machine* m = Machine::find_machine(to.c_str())) {
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) vm->queueStreamMaster(new CMretiringCommandOut());
    m->rel_ref("void Master::exit_CM_state(int)");
  }
  _cm_state = ROLE_STANDBY;
  _cm_state_time = now_s();
  updateCMRentry(position);
  stopCentralManager();
  _cm_period = _cm_timeout;
  _cmr_timer.update_interval(_cm_period * 1000);
  mail_to_admin("Vantrel Information\n", "Alternate central manager returned to stand-by state",
                20);
  scheddHostTimer().update_interval(0);
}

int32_t Master::updateCMRentry(int position) {
  int32_t now = now_s();
  _cm_expected = position;
  if (position >= 0 && position < static_cast<int>(_cmr_list.size())) {
    _cmr_list[position].alive = 1;
    _cmr_list[position].last_heartbeat = now;
  }
  return now;
}

void Master::send_cm_heartbeats() {
  for (size_t i = static_cast<size_t>(_cm_self) + 1; i < _cmr_list.size(); ++i)
    queueDatagramMaster(_cmr_list[i].name,
                        new CMheartbeatCommandOut(_cmr_list[i].name, VT_DATAGRAM_SOCKET));
}

int Master::queueDatagramMaster(const std::string& name, OutboundTransAction* tx) {
  static const char* const who = "int Master::queueDatagramMaster(const std::string&, "
                                 "OutboundTransAction*)";
  const StanzaTrees* trees = VtConfig::current();
  VtConfig* stanza = trees ? trees->find(name, VT_MACHINE_STANZA) : nullptr;
  Machine* m = stanza ? Machine::find_machine(name.c_str()) : nullptr;
  if (!m) {
    dprintfx(D_ALWAYS, "%s is no machine of the configuration; transaction %d is not sent.\n",
             name.c_str(), tx->code());
    tx->get_ref(who);
    tx->rel_ref(who);
    return 0;
  }
  std::string host = stanza->has_own_value("address") && !stanza->addresses().empty()
                         ? stanza->addresses().front().c_str()
                         : name;
  VtCluster* c = VtConfig::this_cluster;
  int port = stanza->has_own_value("MASTER_DGRAM_PORT") ? stanza->get_int("MASTER_DGRAM_PORT")
             : c ? c->get_int("MASTER_DGRAM_PORT") : 9617;
  DatagramMachineQueue* q;
  {
    MutexGuard g(_dgram_lock);
    DatagramMachineQueue*& slot = _dgram_queues[name];
    if (!slot) {
      // A heartbeat that fails is not tried again: its reInit queues one by stream.
      slot = new DatagramMachineQueue("master datagram queue", host.c_str(), port,
                                      TransActionCounter::of(m));
    } else {
      slot->setDestination(host.c_str(), port);
    }
    q = slot;
  }
  int rc = q->enqueue(tx, m);
  m->rel_ref(who);
  return rc;
}

void Master::send_CM_requests() {
  dprintfx(D_FULLDEBUG, "Sending CM_REQUEST to %d potential central managers\n",
           static_cast<int>(_cmr_list.size()));
  for (const RecoveryEntry& e : _cmr_list) {
    dprintfx(D_FULLDEBUG, "Sending central manager request to %s\n", e.name.c_str());
    if (Machine* m = Machine::find_machine(e.name.c_str())) {
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) vm->queueStreamMaster(new CMrequestCommandOut());
      m->rel_ref("void Master::send_CM_requests()");
    }
  }
}

void Master::cm_request(Machine* requester) {
  ConfigReadGuard g("void Master::cm_request(Machine*)");
  if (_cm_state != ROLE_ACTIVE || !requester) return;
  if (VtMachine* vm = dynamic_cast<VtMachine*>(requester))
    vm->queueStreamMaster(new CMnotifyStreamCommandOut(_last_known_cm));
}

void Master::cm_heartbeat(const std::string& sender) {
  ConfigWrite g("void Master::cm_heartbeat(string&)");
  dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
  for (RecoveryEntry& e : _cmr_list) {
    if (Machine::nameCompare(e.name.c_str(), sender.c_str()) != 0) continue;
    int was = e.alive;
    e.alive = 1;
    e.last_heartbeat = now_s();
    // A candidate heard again after it was given up announces itself.
    if (!was) cm_notify(sender);
    return;
  }
}

void Master::cm_notify(const std::string& name) {
  dprintfx(D_FULLDEBUG, "Received CM_NOTIFY from machine = %s\n", name.c_str());
  if (_failover_flags & CM_PRIMARY) return;
  if (_failover_flags & CM_ALTERNATE) {
    int p = -1;
    for (size_t i = 0; i < _cmr_list.size(); ++i)
      if (Machine::nameCompare(_cmr_list[i].name.c_str(), name.c_str()) == 0) {
        p = static_cast<int>(i);
        break;
      }
    if (p >= 0) {
      if (p >= _cm_self) return;
      if (_cm_state == ROLE_ACTIVE)
        exit_CM_state(p);
      else if (p < _cm_expected)
        updateCMRentry(p);
    }
  }
  changeLastKnownCM(name);
  sendLocalCMnotifications();
}

void Master::cm_timeout(const std::string& name) {
  ConfigReadGuard g("void Master::cm_timeout(string)");
  dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", name.c_str());
  if (name != _last_known_cm) {
    dprintfx(D_FULLDEBUG, "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
             name.c_str(), _last_known_cm.c_str());
    sendLocalCMnotifications();
    return;
  }
  if (_cm_state == ROLE_ACTIVE) {
    dprintfx(D_FULLDEBUG, "This machine is an active central manager\n");
    DaemonProcess* d = daemonAt(CM);
    if (d) {
      char text[512];
      snprintf(text, sizeof text, "A local Vantrel daemon was unable to connect to the "
               "central manager on %s.\n", _host_name.c_str());
      mail_to_admin("Vantrel Problem\n", text, 0);
      dprintfx(D_ALWAYS, "%s", text);
      d->rel_ref("void Master::cm_timeout(string)");
      return;
    }
  }
  send_CM_requests();
}

void Master::cm_retiring(const std::string& machine) {
  dprintfx(D_FULLDEBUG, "Received CM_retiring from machine = %s\n", machine.c_str());
  std::string program;
  {
    ConfigReadGuard g("void Master::cm_retiring(char*)");
    // Only an alternate that steps back retires: a candidate of the central manager list,
    // never this host itself nor any other machine's master.
    bool candidate = false;
    for (const RecoveryEntry& e : _cmr_list)
      if (Machine::nameCompare(e.name.c_str(), machine.c_str()) == 0) candidate = true;
    if (!candidate || Machine::nameCompare(machine.c_str(), _host_name.c_str()) == 0) {
      dprintfx(D_ALWAYS, "CM_RETIRING from %s refused: it is no alternate central manager.\n",
               machine.empty() ? "an unknown machine" : machine.c_str());
      return;
    }
    if (_cm_state != ROLE_ACTIVE || now_s() - _cm_state_time <= _cm_interval) return;
    if (VtCluster* c = VtConfig::this_cluster) program = c->get_string("NEGOTIATOR");
  }
  dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n",
           program.c_str(), machine.c_str());
  // Stop, wait and start again on a thread of its own: the wait must not hold this
  // listener thread's connection.
  if (Thread::start(Thread::default_attrs, &recycle_cm_thread, this, 0,
                    "Master::recycleCentralManager") < 0)
    dprintfx(D_ALWAYS, "Cannot start the thread that recycles the central manager.\n");
}

void Master::startCentralManager() {
  static const char* const who = "void Master::startCentralManager()";
  bool no_watcher = false;
  {
    Held s(shutting_down_lock, false);
    if (_shutting_down) return;
    // The slot changes: the table's write lock (it is read elsewhere under its read lock).
    Held g(daemon_list_lock, true);
    DaemonProcess* d = _daemons[CM];
    if (!d) {
      d = DaemonProcess::allocateDaemonProcess(CM);
      d->get_ref(who);
      if (d->validate() <= 0) {
        d->rel_ref(who);
        return;
      }
      if (d->startDaemonThread() < 0) {
        d->rel_ref(who);
        no_watcher = true;
      } else {
        _daemons[CM] = d;
      }
    } else if (d->validate() > 0) {
      d->reconfigDaemon();
    }
  }
  // Without its watcher the central manager cannot run: the host stops with a failure.
  if (no_watcher) {
    dprintfx(D_ALWAYS, "Vantrel will be terminated.\n");
    sigShutdown(1);
  }
}

void Master::stopCentralManager(bool wait) {
  DaemonProcess* d;
  {
    Held g(daemon_list_lock, true);
    d = _daemons[CM];
    _daemons[CM] = nullptr;
  }
  if (!d) return;
  d->terminateDaemon();
  if (wait) {
    reapDaemon(d);
    return;
  }
  if (Thread::start(Thread::default_attrs, &reap_thread, d, 0, "Master::reapDaemon") < 0) {
    // No thread: the daemon's group is killed at once, nothing is left behind.
    d->killGroup();
    d->waitEnded(_shutdown_wait_ms);
    d->rel_ref("void Master::stopCentralManager()");
  }
}

void Master::reapDaemon(DaemonProcess* d) {
  if (!d->waitEnded(_shutdown_wait_ms)) {
    d->killGroup();
    d->waitEnded(_shutdown_wait_ms);
  }
  d->rel_ref("void Master::reapDaemon(DaemonProcess*)");
}
