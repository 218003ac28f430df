/*
 * Takes in the reports and commands that schedds, startds and other daemons send to the central
 * manager. Short commands change the peer's machine directly under its write lock. Longer reports
 * are split in two: the inbound half copies the record into a buffer and queues a local
 * transaction on the peer machine, and that transaction decodes the buffer later. log_trans_start
 * may set _abandoned, which the do_command methods that rely on peerMachine test before they read
 * anything. Where the update queues lock and a machine lock are both needed, the queues lock is
 * taken first.
 */
#include "cm/status/InboundColTransAction.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "config/CpuManager.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "core/Specification.h"
#include "core/VtStream.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/status/SendFairShareDataInboundTransaction.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterLinks.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "net/PeerIdentity.h"
#include "sync/Semaphore.h"
#include "sync/Thread.h"

constexpr uint64_t D_COLLECTOR_TX = 0x20000;

// ---- InboundColTransAction ----

InboundColTransAction::InboundColTransAction(VtStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

InboundColTransAction::~InboundColTransAction() = default;

cmMachine* InboundColTransAction::peerMachine() const { return dynamic_cast<cmMachine*>(_machine); }

void InboundColTransAction::log_trans_start() {
  static const char* const who = "virtual void InboundColTransAction::log_trans_start()";
  TransAction::log_trans_start();
  cmMachine* m = peerMachine();
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "InboundColTransAction created with vtmachine NULL.\n");
    _abandoned = true;
    return;
  }
  // The low 24 bits of the route flag hold the transaction code: 0x010000B4 masks to 0xB4, which
  // is 180. The remote reset returns before the REPORTED flag is set.
  if ((routeFlag() & 0xFFFFFF) == ScheddResetCommand::REMOTE_CODE) {
    // A schedd of another cluster is not one of this cluster's reporting machines; a reset
    // from the main cluster's schedd shows the main cluster is there.
    ClusterLinks::instance().startMainClusterUpThread(who);
    return;
  }
  m->writeLock(who);
  m->set_flag(cmMachine::REPORTED);
  m->unlock(who);
}

// Returns 1 to refuse the transaction and 0 to let it run. It refuses when the peer's listener is
// known, is not the collector's, and servedOnStreamPort does not allow the exception.
int InboundColTransAction::commandFilter() {
  const PeerIdentity* p = peer();
  if (p && p->listener && cmStatus::thestatus && p->listener != &cmStatus::thestatus->collector_listen_info &&
      !servedOnStreamPort()) {
    dprintfx(D_ALWAYS, "Transaction %d from %s refused: machine reports are served on the collector port.\n",
             routeFlag() & 0xFFFFFF, p->describe());
    _status = 0;
    return 1;
  }
  return 0;
}

// Reads the whole record as one counted block. The copy goes by dsize, not by a terminating null,
// so binary data with zero bytes stays whole; the block that the stream filled is then freed.
// Returns 0 with out untouched when the read fails.
int InboundColTransAction::readBuffer(std::string& out) {
  VtStream& s = inbound_stream();
  s.decode();
  datum d;
  if (!s.route(d)) return 0;
  out.assign(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
  datum_free(d);
  return 1;
}

namespace {

// Queues the decoding half on the peer machine's local queue.
int handOver(ColLocalTransaction* local, cmMachine* m) { return m->queueLocal(local); }

}  // namespace

// ---- 20 ----

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoInboundTransaction::do_command() {
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  std::string buffer;
  if (!readBuffer(buffer)) {
    dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", m->name().c_str());
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ StartdInfo machine %s\n", m->name().c_str());
  // The local transaction takes its own reference on m in its constructor, so the machine stays
  // valid until the queued work is done, even if this transaction ends first.
  _status = handOver(new StartdInfoLocalTransaction(m, std::move(buffer)), m);
}

// ---- 19, 23 ----

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  std::string buffer;
  if (!readBuffer(buffer)) {
    dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", m->name().c_str());
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ ScheddInfo %s\n", m->name().c_str());
  _status = handOver(new ScheddInfoLocalTransaction(m, std::move(buffer)), m);
  // Peers at version 129 or lower get no answer; 130 is the first version that is sent the
  // interval.
  if (inbound_stream().peer_version() <= 129) return;
  // FAIR_SHARE_INTERVAL while fair share is on, else 0 (the schedd then sends no table).
  int interval = SendFairShareDataInboundTransaction::acknowledgement();
  VtStream& s = inbound_stream();
  s.encode();
  dprintfx(D_COLLECTOR_TX, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", "ScheddInfoInboundTransaction",
           interval, m->name().c_str());
  // A failed answer sets _status to 0 but does not take back the local transaction handed over
  // above, so the schedd's record can still be processed.
  if (!s.route(interval)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", "ScheddInfoInboundTransaction",
             interval, m->name().c_str());
    _status = 0;
  } else if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", "ScheddInfoInboundTransaction",
             m->name().c_str());
    _status = 0;
  }
}

void ScheddInfoLocalTransaction::do_command() {
  _status = 0;
  if (!_machine) return;
  // A memory stream over the bytes that readBuffer saved. _buffer is a member and so outlives the
  // stream. skiprecord has to come before the first read, to place the stream at the start of the
  // record.
  VtStream in(_buffer.data(), _buffer.size());
  in.decode();
  if (!in.skiprecord()) return;
  _status = _machine->scheddInfo(in) ? 1 : 0;
}

void ScheddInfoCommand::do_command() {
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ ScheddInfo  machine %s\n", m->name().c_str());
  _status = m->scheddInfo(inbound_stream()) ? 1 : 0;
}

// ---- 22, 180 ----

namespace {

// The inbound schedd port of the other cluster whose stanza names host; 0 when none does.
int remoteScheddPort(const string& host) {
  static const char* const who = "int remoteScheddPort(const string&)";
  // Held until return, so the cluster objects are looked up and read under one view of the
  // configuration. getMCluster and getRemoteClusterOfHost both return references that are released
  // here.
  ConfigReadGuard g(who);
  VtMCluster* own = VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr;
  if (!own) return 0;
  int port = 0;
  if (VtMCluster* c = own->getRemoteClusterOfHost(host.c_str())) {
    if (c != own) port = c->usage().inbound_schedd_port;
    c->rel_ref(who);
  }
  own->rel_ref(who);
  return port;
}

}  // namespace

// Handles two codes. For the plain reset the peer must be a machine that runs a schedd; for the
// remote code the port comes from the other cluster's stanza instead. The checks that can refuse
// the command come first, and only then are the update queues and the machine locked for the reset
// itself.
void ScheddResetCommand::do_command() {
  static const char* const who = "ScheddResetCommand::do_command";
  cmMachine* m = peerMachine();
  cmStatus* c = cmStatus::thestatus;
  if (_abandoned || m == nullptr || c == nullptr) {
    _status = 0;
    return;
  }
  int code = routeFlag() & 0xFFFFFF;
  const char* name = code == 180 ? "RemoteSendAllJobsCmd" : "ScheddReset";
  dprintfx(D_COLLECTOR_TX, "Got %s command from %s\n", name, m->name().c_str());
  dprintfx(D_COLLECTOR_TX, "@@@ %s machine %s\n", name, m->name().c_str());
  if (code == REMOTE_CODE && c->isScaleAcrossMain()) {
    dprintfx(D_ALWAYS, "The scale-across main CM unexpectedly received the %s command from %s. There is likely to be "
                       "an error in the VT configuration. The transaction is ignored.\n", name, m->name().c_str());
    // Status 1 although nothing was done: the command counts as handled, as it does for a fenced
    // schedd below. A peer without a usable schedd gets 0.
    _status = 1;
    return;
  }
  if (m->fenced()) {
    dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name().c_str());
    _status = 1;
    return;
  }
  if (code == REMOTE_CODE) {
    // A schedd of another cluster (the listener proved it a daemon of a host that cluster's
    // stanza names) is reached at that cluster's inbound schedd port.
    int port = remoteScheddPort(m->name());
    if (port <= 0) {
      dprintfx(D_ALWAYS, "%s from %s refused: no other cluster's stanza names the host.\n", name, m->name().c_str());
      _status = 0;
      return;
    }
    m->setOwnDaemonPort(VtMachine::SCHEDD, port);
    m->refreshDestinations();
  } else if (!m->runsSchedd()) {
    dprintfx(D_ALWAYS, "Machine %s runs no schedd: it is not reset and gets no send-all orders.\n", m->name().c_str());
    _status = 0;
    return;
  }
  vt_lock_write(who, c->update_queues_lock, "Update Queues");
  dprintfx(D_LOCKING, " LOCK: Requested lock for vtmachine for machine %s in ScheddResetCommand::do_command\n",
           m->name().c_str());
  m->writeLock(who);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for vtmachine for machine %s in ScheddResetCommand::do_command\n",
           m->name().c_str());
  m->set_schedd_state(0);   // the word that holds back refetch orders
  if (code != REMOTE_CODE) m->set_connected(1);
  // Another cluster's schedd has no machine stanza here: no max_jobs_scheduled limits its steps.
  else m->max_jobs_scheduled = -1;
  m->schedd_reset(code);
  m->unlock(who);
  dprintfx(D_LOCKING, " LOCK: Released lock for vtmachine for machine %s in ScheddResetCommand::do_command\n\n",
           m->name().c_str());
  vt_unlock(who, c->update_queues_lock, "Update Queues");
  _status = 1;
}

// ---- 24, 27 ----

void ScheddShutdownCommand::do_command() {
  static const char* const who = "ScheddShutdownCommand::do_command";
  cmMachine* m = peerMachine();
  cmStatus* c = cmStatus::thestatus;
  if (_abandoned || m == nullptr || c == nullptr) {
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ ScheddShutdown machine %s\n", m->name().c_str());
  vt_lock_write(who, c->update_queues_lock, "Update Queues");
  dprintfx(D_LOCKING, " LOCK: Requested lock for vtmachine for machine %s in ScheddShutdownCommand::do_command\n",
           m->name().c_str());
  m->writeLock(who);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for vtmachine for machine %s in ScheddShutdownCommand::do_command\n",
           m->name().c_str());
  m->setLastUpdate(static_cast<int32_t>(c->now()));
  m->set_connected(0);
  if (m->flag_is_set(cmMachine::SCHEDD_UP)) m->schedd_down();
  vt_unlock(who, c->update_queues_lock, "Update Queues");
  m->unlock(who);
  dprintfx(D_LOCKING, " LOCK: Released lock for vtmachine for machine %s in ScheddShutdownCommand::do_command\n\n",
           m->name().c_str());
  _status = 1;
}

void StartdShutdownCommand::do_command() {
  static const char* const who = "StartdShutdownCommand::do_command";
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ StartdShutdown machine %s\n", m->name().c_str());
  dprintfx(D_LOCKING, " LOCK: Requested lock for vtmachine for machine %s in StartdShutdownCommand::do_command\n",
           m->name().c_str());
  m->writeLock(who);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for vtmachine for machine %s in StartdShutdownCommand::do_command\n",
           m->name().c_str());
  m->setLastUpdate(static_cast<int32_t>(cmStatus::thestatus ? cmStatus::thestatus->now() : ::time(nullptr)));
  // The running flag, STARTD_UP and the state string change together under the machine's lock, so
  // that no reader holding that lock sees them disagree.
  m->set_startd_running(0);
  m->clear_flag(cmMachine::STARTD_UP);
  m->set_startd_state(string("Down"));
  m->update_serverpath();
  m->unlock(who);
  dprintfx(D_LOCKING, " LOCK: Released lock for vtmachine for machine %s in StartdShutdownCommand::do_command\n\n",
           m->name().c_str());
  // Comes after the unlock: SendAllAdaptersLocalTransaction takes serverpath before a machine's
  // lock, so locking serverpath while holding the machine would reverse that order and could
  // deadlock.
  m->run_due_serverpath_update();
  _status = 1;
}

// ---- 120 ----

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersInboundTransaction::do_command() {
  static const char* const who = "SendAllAdaptersInboundTransaction::do_command";
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  std::string buffer;
  if (!readBuffer(buffer)) {
    dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
             m->name().c_str());
    _status = 0;
    return;
  }
  dprintfx(D_COLLECTOR_TX, "@@@ SendAllAdapters machine %s\n", m->name().c_str());
  _status = handOver(new SendAllAdaptersLocalTransaction(m, std::move(buffer)), m);
  // Startds below version 91 get no answer. From 91 on the answer is code, value, code, value and
  // END_OF_SETTINGS.
  if (remoteVersion() < 91) return;
  // The cluster configuration defines neither adapter setting: both travel as 0.
  VtStream& s = inbound_stream();
  s.encode();
  int code = CLUSTER_ADAPTER_SETTING_1;
  Element* v = Element::allocate_int(0);
  // Despite its name, route_decode writes here, because the stream was switched to encode above.
  // The same zero element v serves both settings.
  bool ok = s.route(code) && Element::route_decode(s, v);
  if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", who, specification_name(code));
  if (ok) {
    code = CLUSTER_ADAPTER_SETTING_2;
    ok = s.route(code) && Element::route_decode(s, v);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", who, specification_name(code));
  }
  v->deallocate();
  if (ok) {
    int end = END_OF_SETTINGS;
    ok = s.route(end) && s.endofrecord(1);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send data.\n", who);
  }
  if (!ok) _status = 0;
}

void SendAllAdaptersLocalTransaction::do_command() {
  static const char* const who = "SendAllAdaptersInboundTransaction::do_command";
  _status = 0;
  cmStatus* c = cmStatus::thestatus;
  if (!_machine || !c) return;
  VtStream in(_buffer.data(), _buffer.size());
  in.decode();
  if (!in.skiprecord()) return;
  dprintfx(D_COLLECTOR_TX, "Got SendAllAdapters command from %s\n", _machine->name().c_str());
  // Locks are taken in the order serverpath, machine, group. The early returns above come before
  // the first of them, so they have nothing to release.
  c->serverpath.pr();
  dprintfx(D_LOCKING, " LOCK: Requested lock for vtmachine for machine %s in %s\n", _machine->name().c_str(), who);
  _machine->writeLock(who);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for vtmachine for machine %s in %s\n", _machine->name().c_str(), who);
  // The machine is evaluated alone until its next report regroups it.
  if (cmMachineGroup* group = _machine->getMachineGroup()) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine group %p.\n", who, static_cast<void*>(group));
    group->lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine group %p.\n", who, static_cast<void*>(group));
    group->setPending(_machine);
    group->lock.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine group %p.\n", who, static_cast<void*>(group));
  }
  // The adapters' configuration counts are not kept yet: the record's adapter list
  // replaces the machine's as a startd report does.
  dprintfx(D_COLLECTOR_TX, "%s: adapter configuration counts of %s are not available.\n", who,
           _machine->name().c_str());
  // The record is decoded straight into the machine and comes from a startd, so the schedd state
  // is saved first and put back afterwards, also when decoding fails part way.
  int32_t schedd = _machine->schedd_state();
  Element* target = _machine;
  _status = Element::route_decode(in, target) ? 1 : 0;
  _machine->set_schedd_state(schedd);
  if (!_status) {
    dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", who, _machine->name().c_str());
  } else if (_machine->evalMachineStatus() != cmMachine::NO_CHANGE && c->scheduler) {
    c->scheduler->inform_changes(_machine);
  }
  _machine->unlock(who);
  dprintfx(D_LOCKING, " LOCK: Released lock for vtmachine for machine %s in %s\n\n", _machine->name().c_str(), who);
  c->serverpath.v();
}

// ---- 206 ----

void HeartbeatStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HeartbeatStatusInboundTransaction::do_command() {
  cmMachine* m = peerMachine();
  if (_abandoned || m == nullptr) {
    _status = 0;
    return;
  }
  std::string buffer;
  if (!readBuffer(buffer)) {
    dprintfx(D_ALWAYS,
             "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n",
             m->name().c_str());
    _status = 0;
    return;
  }
  // Only a region manager of the configuration may report for other machines; regions are
  // not part of the configuration yet, so no peer is one and nothing is applied.
  dprintfx(D_ALWAYS,
           "Heartbeat status from %s refused: it is not a configured region manager (region definitions are not "
           "available).\n",
           m->name().c_str());
  // The record has been read in full, so the stream can turn round to send a 0 as the answer. The
  // results of these writes are not tested, since _status is 0 either way.
  VtStream& s = inbound_stream();
  s.encode();
  int refused = 0;
  s.route(refused);
  s.endofrecord(1);
  _status = 0;
}

// ---- 169 ----

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
  static const char* const who = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
  dprintfx(D_COLLECTOR_TX, "@@@ SendDaemonsRunsHere\n");
  const char* from = _machine ? _machine->name().c_str() : "(unknown)";
  VtStream& s = inbound_stream();
  s.decode();
  int startd = -1, schedd = -1;
  if (!s.route(startd)) {
    dprintfx(D_ALWAYS, "Could not receive startd_runs_here from %s\n", from);
    startd = -1;
  }
  if (!s.route(schedd)) {
    dprintfx(D_ALWAYS, "Could not receive schedd_runs_here from %s\n", from);
    schedd = -1;
  }
  // The machine is looked up again by name, which gives a reference that is released below.
  // _abandoned is not tested here; a null _machine is caught by this line and ends with _status 0.
  cmMachine* m = _machine ? dynamic_cast<cmMachine*>(Machine::find_machine(_machine->name().c_str())) : nullptr;
  if (!m) {
    dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", from);
    _status = 0;
    return;
  }
  m->writeLock(who);
  m->set_runs_here(startd, schedd);
  m->unlock(who);
  m->rel_ref(who);
  // What was read is stored even if one value failed: startd 1 with schedd missing calls
  // set_runs_here(1, -1) and ends with _status 0.
  _status = (startd != -1 && schedd != -1) ? 1 : 0;
}

// ---- local transactions ----

ColLocalTransaction::ColLocalTransaction(int code, cmMachine* machine, std::string buffer)
    : OutboundTransAction(code, 1), _machine(machine), _buffer(std::move(buffer)) {
  if (_machine) _machine->get_ref("ColLocalTransaction");
}

ColLocalTransaction::~ColLocalTransaction() {
  if (_machine) _machine->rel_ref("ColLocalTransaction");
}

void ColLocalTransaction::set_thread_control() { Thread::loseControl(); }

int ColLocalTransaction::reInit(int) { return 0; }


// A startd may report only for the machine it is connected as: the names have to match exactly. A
// null peer or name is refused.
bool StartdInfoLocalTransaction::speaksFor(const cmMachine* peer, const char* name) {
  return peer && name && peer->name() == string(name);
}

// The buffer holds the machine's name, then the machine record, then up to three CPU elements. All
// are read from the same stream, so the order of the reads matters.
void StartdInfoLocalTransaction::do_command() {
  static const char* const who = "virtual void StartdInfoLocalTransaction::do_command()";
  _status = 0;
  if (!_machine) return;
  VtStream in(_buffer.data(), _buffer.size());
  in.decode();
  string name;
  if (!in.skiprecord() || !in.route(name)) {
    dprintfx(D_ALWAYS, "Cannot receive machine update info from startd at %s\n", _machine->name().c_str());
    return;
  }
  if (!speaksFor(_machine, name.c_str())) {
    dprintfx(D_ALWAYS, "StartdInfo for machine %s refused: sent by %s, which does not speak for it.\n",
             name.c_str(), _machine->name().c_str());
    return;
  }
  cmMachine* target = _machine;
  if (target->name() != name) {
    target = dynamic_cast<cmMachine*>(Machine::find_machine(name.c_str()));
    if (!target) {
      dprintfx(D_ALWAYS, "StartdInfo for machine %s refused: not a machine of the configuration.\n", name.c_str());
      return;
    }
  } else {
    // Balances the rel_ref at the end, which in the other branch returns the reference from
    // find_machine.
    target->get_ref(who);
  }
  if (target->startdInfo(in)) {
    // The CPU model follows the machine record; a report without it keeps the model in force.
    CpuManager* cpus = CpuManager::allocate();
    McmManager* mcms = McmManager::allocate();
    PCoreManager* cores = PCoreManager::allocate();
    // The three are read in this order and reading stops at the first failure, so read is the
    // number of leading parts that arrived.
    Element* e[3] = {cpus, mcms, cores};
    int read = 0;
    while (read < 3 && Element::route_decode(in, e[read])) ++read;
    if (read > 0) {
      // With read 1, both mcms and cores are freed and passed on as null; with read 2 only cores
      // is; with 3 all are kept. The CPU manager is present in each case, as read is above 0.
      if (read < 2) { delete mcms; mcms = nullptr; }
      if (read < 3) { delete cores; cores = nullptr; }
      VtMachine report;
      report.setCpuDescription(cpus, mcms, cores, target->smt_state(), target->rset_support_type());
      target->writeLock(who);
      int rc = target->installCpuDescription(report);
      int n = target->cpuMgr() ? target->cpuMgr()->cpuCount() : 0;
      target->unlock(who);
      if (rc == 0)
        dprintfx(D_ALWAYS, "StartdInfo: machine %s has %d CPUs.\n", target->name().c_str(), n);
      else
        dprintfx(D_ALWAYS, "StartdInfo: the CPU model of machine %s was refused.\n", target->name().c_str());
    } else {
      delete cpus;
      delete mcms;
      delete cores;
    }
    // Success depends on the machine record alone: a missing or refused CPU model does not change
    // it.
    _status = 1;
  }
  target->rel_ref(who);
}

// Tells the schedds of the steps on m that the machine may be down. Steps are collected under the
// update queues lock and the machine's lock, then the orders are queued once the machine's lock is
// released. The caller must not hold that lock, since the queues lock is taken first here and the
// machine's lock after it.
void HeartbeatStatusLocalTransaction::queueMachineDownOrders(cmMachine* m) {
  static const char* const who = "HeartbeatStatusLocalTransaction";
  cmStatus* c = cmStatus::thestatus;
  if (!c) return;
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  m->writeLock(who);
  // The steps whose down list this machine opens; each with a reference.
  SimpleVector<cmStep*> first(0, 5);
  for (auto* path : {&m->pending_steppath, &m->running_steppath}) {
    for (void* o = path->first(); o; o = path->next()) {
      cmStep* s = static_cast<cmStep*>(o);
      s->down_machine_names.insert(m->name());
      // The size is 1 just after the insertion when the list was empty before, so this machine
      // opened it. If another machine is already listed the size becomes 2 and the step is left
      // out here.
      if (s->down_machine_names.size() == 1) {
        s->get_ref(who);
        first.insert(s);
      }
    }
  }
  m->unlock(who);
  for (int i = 0; i < first.size(); ++i) {
    cmStep* s = first[i];
    cmMachine* schedd = s->_schedd_machine;
    if (schedd && schedd->flag_is_set(cmMachine::SCHEDD_UP) &&
        schedd->queueSchedd(new MachineDownCommand(s, s->down_machine_names)))
      dprintfx(D_COLLECTOR_TX, "Queued command MachineMayBeDown for step %s to %s\n", s->id().c_str(),
               schedd->name().c_str());
    // Cleared even when no order went out, for instance because the schedd is not up, so that the
    // next machine to go down opens the list anew.
    s->down_machine_names.clear();
    s->rel_ref(who);
  }
}

// The buffer holds a count, then a name and a machine record per machine. A failure part way
// returns with _status 0, but machines handled before it keep their new state. A count of 0 is
// valid and ends with _status 1; a negative one is refused.
void HeartbeatStatusLocalTransaction::do_command() {
  static const char* const who = "virtual void HeartbeatStatusLocalTransaction::do_command()";
  _status = 0;
  if (!_machine) return;
  const char* rm = _machine->name().c_str();
  dprintfx(D_COLLECTOR_TX, "@@@ Heartbeat status local transaction %s\n", rm);
  VtStream in(_buffer.data(), _buffer.size());
  in.decode();
  int count = 0;
  if (!in.skiprecord() || !in.route(count) || count < 0) {
    dprintfx(D_ALWAYS, "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at %s.\n", rm);
    return;
  }
  dprintfx(D_COLLECTOR_TX, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
           count, rm);
  for (int i = 0; i < count; ++i) {
    string name;
    if (!in.route(name)) {
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
      return;
    }
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(name.c_str()));
    dprintfx(D_COLLECTOR_TX, "@@@ Heartbeat status for machine %s\n", name.c_str());
    if (!m) {
      // A machine this central manager does not know: its record is read past and dropped.
      VtMachine scratch;
      // Decoding into a throwaway machine moves the stream past the record, so that the next read
      // finds the following name. Without it the rest of the buffer would be misread.
      Element* target = &scratch;
      int ok = Element::route_decode(in, target);
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: heartbeat for unknown machine %s ignored.\n", name.c_str());
      if (!ok) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                 "Number of machines %d\n",
                 i, rm, count);
        return;
      }
      continue;
    }
    m->writeLock(who);
    Element* target = m;
    int ok = Element::route_decode(in, target);
    if (!ok) {
      // This exit leaves while the machine is locked, so the lock and the reference from
      // find_machine both have to be given back here.
      m->unlock(who);
      m->rel_ref(who);
      dprintfx(D_ALWAYS,
               "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
               "Number of machines %d\n",
               i, rm, count);
      return;
    }
    cmMachine::StateChangeType_t r = m->evalMachineStatus();
    if (r != cmMachine::NO_CHANGE && cmStatus::thestatus && cmStatus::thestatus->scheduler) cmStatus::thestatus->scheduler->inform_changes(m);
    bool down = false;
    // Other kinds of change still inform the scheduler above, but leave the time of last update
    // alone here and do not lead to machine down orders.
    if (r == cmMachine::STARTD_STATUS_CHANGED) {
      m->setLastUpdate(static_cast<int32_t>(cmStatus::thestatus ? cmStatus::thestatus->now() : ::time(nullptr)));
      if (!m->flag_is_set(cmMachine::STARTD_UP)) {
        dprintfx(D_ALWAYS, "Startd machine %s is down now.\n", m->name().c_str());
        m->set_startd_running(0);
        m->set_startd_state(string("Down"));
        m->update_serverpath();
        down = true;
      }
    }
    m->unlock(who);
    // down was noted under the lock and is acted on after it, because queueMachineDownOrders locks
    // the update queues and then m itself.
    if (down) queueMachineDownOrders(m);
    m->run_due_serverpath_update();
    m->rel_ref(who);
    dprintfx(D_COLLECTOR_TX, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
  }
  _status = 1;
}
