// Configuration, start-up parameters and reconfiguration of the central manager.
#include <cstdio>

#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/Expression.h"
#include "config/VtConfig.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/frame/RescanRule.h"
#include "cm/frame/cm.h"
#include "cm/ketra/cmKtBridgeLog.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/usercmd/QueryKetra.h"
#include "sync/Thread.h"
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/multicluster/ClusterLinksTransactions.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmParams.h"
#include "log/LocalMailer.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "model/FairShare.h"
#include "model/VtClusterResources.h"
#include "model/VtMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/reservation/cmReservation.h"
#include "cm/queues/Rebalance.h"
#include "cm/queues/RecordStanza.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/queues/insert_context.h"
#include "sync/SemaphoreConfig.h"

// Start-up configuration, run under the configuration lock. An exit before the end gives the lock
// back itself, and where startFailure is called the lock is released first, so a new early return
// must call config_lock.v as well.
void cm::config() {
  static const char* const who = "virtual void cm::config()";
  SemaphoreConfig& config_lock = configuration_lock();
  config_lock.p(who);
  // A configuration that was read earlier is used as it is. Otherwise the local reader fills the
  // static state of VtConfig, so this_cluster stays usable after the reader goes out of scope. A
  // read that succeeds but yields no cluster counts as a failure too.
  if (!VtConfig::current()) {
    VtConfig reader;
    if (reader.read() < 0 || !VtConfig::this_cluster) {
      config_lock.v(who);
      startFailure("%s: the configuration could not be read.\n", myName());
      return;
    }
  }
  if (init_log() < 0) {
    config_lock.v(who);
    return;
  }
  readDaemonSettings();
  // Without credentials no peer can talk to the daemon over TCP, nor it to them.
  if (checkMunge() < 0) {
    config_lock.v(who);
    startFailure("%s: munged cannot make credentials; the daemon cannot serve.\n", myName());
    return;
  }

  {
    // These two guards end with the block. fillCloudList further down takes the "Update Queues"
    // lock itself, after Cloudserverpath, so it has to run once this block has let go; the
    // configuration lock stays held across both.
    SemaphoreGuard path = lockServerpath("cm::config");
    SemaphoreGuard queues = lockUpdateQueues("cm::config");
    init_params();
    if (fair_share_on()) logFairShareRates("cm::config");
    dprintfx(D_LOCKING, " LOCK: Released lock for config_lock in cm::config\n\n");
  }

  applyMachineSettings("cm::config");
  fillCloudList();

  dprintfx(D_ALWAYS, "*************************************************\n");
  dprintfx(D_ALWAYS, "***       VANTREL_NEGOTIATOR STARTING UP        ***\n");
  dprintfx(D_ALWAYS, "*************************************************\n");
  dprintfx(D_ALWAYS, "\n");

  config_lock.v(who);
}

// The two calculate calls come first because the lines below print the rates they store. The label
// only marks which caller the log lines belong to. The callers test fair_share_on() beforehand;
// this method does not.
void cm::logFairShareRates(const char* label) {
  cmFairShare::calculateCpuPerShare(label);
  cmFairShare::calculateCnodeSecondsPerShare(label);
  FairShare::printData(label);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", label,
           cmFairShare::number_of_processors.load(), cmFairShare::cpu_per_share.load());
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_KT_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", label,
           cmFairShare::number_of_KT_cnodes.load(), cmFairShare::cnode_seconds_per_share.load());
}

// Fills the cloud server list at start-up; reconfigMachines later keeps it current. The locks are
// taken in the order Cloudserverpath, "Update Queues", MachineSync, and the machine's own lock is
// taken inside the loop.
void cm::fillCloudList() {
  static const char* const who = "virtual void cm::config()";
  SemaphoreGuard cloud(who, Cloudserverpath, "Cloudserverpath", SemaphoreGuard::Write);
  SemaphoreGuard queues = lockUpdateQueues("cm::config");
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    // The machine path can also hold records of machines that are no longer current; they are
    // passed over and not offered as cloud servers.
    if (!cm::machineIsCurrent(m)) continue;
    cmMachine* machine = static_cast<cmMachine*>(m);
    VtConfig* stanza = VtConfig::find_stanza(machine->name(), VT_MACHINE_STANZA);
    if (!stanza) continue;
    int32_t provision = stanza->get_int("provision_node");
    // find_stanza hands out a reference. The one value needed has been copied, so the reference
    // goes back here, before the early continue below can skip it.
    stanza->rel_ref(who);
    if (provision <= 0) continue;
    machine->machineLock().p();
    // do_enqueue tells by its result whether the machine was added, so a machine that is already
    // listed is only logged and not entered twice.
    if (Cloudserverpath.do_enqueue(Cloudserverpath.bt_path().path(), machine))
      dprintfx(D_NEGOTIATE, "Put Machine %s into cloud server list\n", machine->name().c_str());
    else
      dprintfx(D_NEGOTIATE, "Machine %s already in cloud server list.\n", machine->name().c_str());
    machine->machineLock().v();
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
}

int cm::init_log() {
  // The flag lets one call through to VtNetProcess::init_log; later calls return 0 at once, which
  // config reads as success since it tests for a negative result.
  if (log_opened_) return 0;
  log_opened_ = true;
  return VtNetProcess::init_log();
}

// Shared by start-up and SIGHUP: config calls it once, and reconfig calls it after a successful
// reread. Both hold the configuration lock. The ports are set before loadMachines runs.
void cm::readDaemonSettings() {
  if (VtCluster* c = VtConfig::this_cluster) {
    VtMachine::setDaemonPort(VtMachine::MASTER, c->get_int("MASTER_STREAM_PORT"));
    // Where the orders to schedds and startds go (a machine's own port overrides it).
    VtMachine::setDaemonPort(VtMachine::SCHEDD, c->get_int("SCHEDD_STREAM_PORT"));
    VtMachine::setDaemonPort(VtMachine::STARTD, c->get_int("STARTD_STREAM_PORT"));
  }
  // Noted before loadMachines, which may supply the own machine. If there was none before, this is
  // the first pass and init_cm runs; on a later pass the daemon is already set up and only the
  // destinations of the existing machine are refreshed.
  bool had_own = ownMachine() != nullptr;
  loadMachines();
  // Passes null when the configuration has produced no own machine.
  applyPeerSettings(ownMachine() ? ownMachine()->name().c_str() : nullptr);
  if (!had_own)
    init_cm();
  else
    ownMachine()->refreshDestinations();
}

// Copies the per-machine settings from the stanzas into the machine records at start-up. On a
// SIGHUP reconfigMachines does this work instead, because there the old values have to be compared
// with the new ones before they are overwritten.
void cm::applyMachineSettings(const char* where) {
  static const char* const who = "void cm::applyMachineSettings(const char*)";
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    if (!cm::machineIsCurrent(m)) continue;
    cmMachine* machine = static_cast<cmMachine*>(m);
    VtConfig* stanza = VtConfig::find_stanza(machine->name(), VT_MACHINE_STANZA);
    // A machine without a stanza keeps the values it has. Nothing is held at this point, neither a
    // stanza reference nor the machine's lock, so continuing is enough.
    if (!stanza) continue;
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n",
             machine->name().c_str(), where);
    // MachineSync is held for read only, which keeps the walk steady; the fields of the record
    // itself are changed under its own lock.
    machine->machineLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n",
             machine->name().c_str(), where);
    machine->max_jobs_scheduled = stanza->get_int("max_jobs_scheduled");
    if (stanza->get_bool("master_node_exclusive"))
      machine->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    else
      machine->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    machine->machineLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n",
             machine->name().c_str(), where);
    stanza->rel_ref(who);
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
}

// Runs at start-up and again on each reconfig, so every step here must bear repeating: timers are
// updated in place, and one-time work such as installing the scheduler is guarded by a test. Both
// callers hold the configuration lock, the server path and "Update Queues".
void cm::init_params() {
  VtNetProcess::init_params();
  VtConfig::print_CM_btree_info();
  VtCluster* c = VtConfig::this_cluster;
  if (!c) {
    dprintfx(D_ALWAYS, "%s: no cluster configuration.\n", __PRETTY_FUNCTION__);
    // Without a cluster nothing below is touched, so the delays, timers and scheduler keep the
    // state they had.
    return;
  }

  // The dumps show the reservations and steps as they stand before the new settings below are
  // applied. A dump file that cannot be opened is skipped.
  if (dprintf_flag_is_set(D_DUMP)) {
    if (FILE* f = openDumpFile("CM.VtReservation")) {
      cmReservation::writeReservations(f);
      fclose(f);
    }
    if (FILE* f = openDumpFile("CM.VtStep")) {
      writeStepDump(f);
      fclose(f);
    }
  }

  bool replaced = false;
  // cmParams may substitute another value and reports that through replaced. The message therefore
  // prints the configured number from the cluster next to the one put in force.
  min_cycle_delay = cmParams::minCycleDelay(c->min_cycle_delay(), &replaced);
  if (replaced)
    dprintfx(D_ALWAYS, "Invalid Min_CM_cycle_delay = %d specified, %d will be used.\n",
             c->min_cycle_delay(), min_cycle_delay);
  dprintfx(D_CONFIG, "Min_CM_cycle_delay = %d\n", min_cycle_delay);
  max_cycle_delay = c->max_cycle_delay();
  // Hands the maximum on to the value that handleSighup reads through configuredMaxCycleDelay(),
  // which decides which thread does a reconfig.
  setConfiguredMaxCycleDelay(max_cycle_delay);
  dprintfx(D_CONFIG, "Max_CM_cycle_delay = %d\n", max_cycle_delay);

  // The scheduler is installed once. A different scheduler_type found by a later reread does not
  // replace it, because the pointer is already set.
  if (!scheduler) {
    installScheduler(c->scheduler_type());
    // The backfill scheduler's preemption coordinator works for it from the start.
    if (dispatcher()->kind() == Scheduler::BACKFILL) JobStartPreemptCollection::theInstance().setScheduler(dispatcher());
  }

  readQueueSettings(c, min_cycle_delay);
  ScaleAcrossArrival::configure(c);
  // The reservations' mails to the administrators and owners go through the mailer.
  LocalMailer::set_program(c->get_string("MAIL"));

  setTimerSeconds(monitor_machines_timer, c->machine_update_interval(), "Machine Update Interval");
  int32_t sysprio = c->recalculate_sysprio_interval();
  setTimerSeconds(rebalance, sysprio, "CM Recalculate sysprio Interval");
  // Updating the interval does not by itself start a pass; for the values that
  // cmParams::wakesRebalance picks out, the rebalance timer is also woken at once.
  if (cmParams::wakesRebalance(sysprio)) rebalance.wakeup();

  VtMCluster::setCentralManagerPort(c->negotiator_stream_port());
  // The polling interval is set only on the main cluster of a scale-across group, since it is the
  // one that polls the local central managers.
  if (c->isScaleAcrossMain())
    setTimerSeconds(monitor_local_cms, c->local_cm_polling_interval(), "Local CM polling Interval");

  initMachines(c);
  // With Ketra switched off, initKetra is not entered, so objects made under an earlier
  // configuration remain. The partition reuse setting below is still updated, and is false unless
  // both options are on.
  if (c->ketra_enabled()) initKetra(c);
  // An ending Ketra step's partition stays booted for reuse, or is freed.
  JobStartPreemptCollection::theInstance().setKtPartitionReuse(c->ketra_enabled() && c->ketra_partition_reuse());
}

// Thread entry point. The thread interface passes two void pointers, so the descriptor of the
// pipe's read end travels as an integer inside the second one and is cast back the same way
// startKtBridgeLog cast it.
void cm::ktBridgeLogThread(void* manager, void* readEnd) {
  kt_bridge_log_thread(static_cast<cmKtManager*>(manager), static_cast<int>(reinterpret_cast<intptr_t>(readEnd)));
}

// Builds a pipe whose write end becomes the stream for the bridge's messages and whose read end
// goes to the logging thread. bridge_log_stream and bridge_log_fd are set only after the thread
// has started, so a non-negative descriptor means that somebody is reading the pipe.
void cm::startKtBridgeLog(cmKtManager* manager) {
  static const char* const who = "virtual void cm::init_params()";
  int fds[2];
  if (pipe(fds) != 0) {
    dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n", who, -errno);
    // bridge_log_fd is left as it was, so initKetra tries again at the next reconfig.
    return;
  }
  FILE* stream = fdopen(fds[1], "w");
  if (stream == nullptr) {
    // errno is saved first because the logging call, and close further down, may change it.
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%.128s]\n", who, fds[1], err, strerror(err));
    // fdopen failed, so no stream owns the write end, and both descriptors have to be closed one
    // by one.
    close(fds[0]);
    close(fds[1]);
    return;
  }
  // A stream on a pipe is fully buffered by default. Line buffering sends a message to the logging
  // thread at its newline instead of when the buffer fills.
  setvbuf(stream, nullptr, _IOLBF, 0);
  const int rc = Thread::start(Thread::default_attrs, &cm::ktBridgeLogThread, manager,
                               reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])), 0,
                               const_cast<char*>("cm::ktBridgeLogThread"));
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
    // The stream owns fds[1] by now, so fclose closes the write end; closing fds[1] as well would
    // close it twice. The read end still belongs to this method because no thread took it over.
    fclose(stream);
    close(fds[0]);
    bridge_log_fd = -1;
    return;
  }
  bridge_log_stream = stream;
  bridge_log_fd = fds[1];
}

// The first call builds the Ketra objects; later calls, one per reconfig while Ketra is enabled,
// only refresh the switches, the cleanup timer and the bridge's message level.
void cm::initKetra(VtCluster* c) {
  KtObjects& kt = kt_objects();
  cmKtManager* manager = kt.manager.load();
  if (!manager) {
    // Made once, in this order, and kept for the life of the process.
    manager = new cmKtManager();
    cmKtMachine* machine = new cmKtMachine("kt_machine.lock");
    cmKtMachine* queryMachine = new cmKtMachine("kt_query_machine.lock");
    // The partition table is built on the live machine, not on the query machine, which is a
    // second object with a lock of its own.
    cmKtPartitionManager* table = new cmKtPartitionManager(machine);
    manager->ketraEnabled = true;
    manager->bridgeLibrary = c->ketra_bridge_library();
    manager->countQueuedSteps();
    kt.machine = machine;
    kt.queryMachine = queryMachine;
    kt.partitionTable = table;
    // Stored after the machine, the query machine and the partition table, so code that finds a
    // manager here finds the other three pointers set as well. A further object should be stored
    // ahead of this line.
    kt.manager = manager;
    manager->initializeKt();
    // The id is copied after initializeKt, so the query machine carries the id that the live
    // machine holds once initialization has run.
    queryMachine->machineId(machine->machineId());
    clean_kt_partitions.bind(manager, table, KtPartitionCleanupTimer::kDefaultIntervalMs);
    QueryKetra::install(manager, queryMachine, table);
  }
  manager->ketraEnabled = true;
  // The bridge-log thread, at most once, with the Ketra debug category on.
  if (bridge_log_fd < 0 && dprintf_flag_is_set(D_CONFIG)) startKtBridgeLog(manager);
  // Two conditions must hold: the configuration wants Ketra active and the manager itself is
  // active. The cleanup timer below is told only the configured half.
  const bool active = c->ketra_active() && manager->ketraActive;
  clean_kt_partitions.configuredActive(c->ketra_active());
  // The bridge's messages go to the bridge-log thread's pipe once that thread runs.
  if (active && bridge_log_fd >= 0 && manager->bridge().setSayMessageParams_p) {
    // The more detailed category wins: with D_KTVERBOSE set the level is 4 whether or not D_CONFIG
    // is on, with D_CONFIG alone it is 3, and with neither it is 0. Because this runs on each
    // reconfig, changed debug flags reach the bridge then.
    const int level = dprintf_flag_is_set(D_KTVERBOSE) ? 4 : dprintf_flag_is_set(D_CONFIG) ? 3 : 0;
    manager->bridge().setSayMessageParams_p(bridge_log_stream, level);
  }
}

// Converts a configured number of seconds to the milliseconds the timer takes. The log divides ms
// by 1000 again to show the value in force: an accepted 300 becomes 300000 and is printed as 300,
// while a replaced value shows its substitute.
void cm::setTimerSeconds(IntervalTimer& timer, int32_t seconds, const char* label) {
  bool replaced = false;
  int32_t ms = cmParams::toMilliseconds(seconds, &replaced);
  if (replaced)
    dprintfx(D_ALWAYS, "Invalid %s = %d specified, %d will be used.\n", label, seconds, ms / 1000);
  dprintfx(D_CONFIG, "%s = %d\n", label, ms / 1000);
  timer.update_interval(ms);
}

void cm::writeStepDump(FILE* f) { print_cmStep(f); }

bool cm::isScaleAcrossLocal() { return scaleAcrossLocal(); }

// ---- SIGHUP ----

void cm::setReconfigFlag(bool on) {
  static const char* const who = "void cm::setReconfigFlag(bool)";
  vt_lock_write(who, reconfig_lock, who);
  reconfig_pending = on;
  vt_unlock(who, reconfig_lock, who);
}

bool cm::needsReconfig() {
  static const char* const who = "bool cm::needsReconfig()";
  vt_lock_read(who, reconfig_lock, who);
  // Copied under the lock and returned after it is released, so the answer may already be out of
  // date; a flag set a moment later is seen at the next test.
  bool on = reconfig_pending;
  vt_unlock(who, reconfig_lock, who);
  return on;
}

void cm::handleSighup() {
  // Runs on the signal thread, which holds no lock.
  if (configuredMaxCycleDelay() >= 1)
    setReconfigFlag(true);
  else
    reconfig();
  // The delay is read a second time on purpose, because reconfig may have changed it. If it goes
  // from 0 to 30, the reread runs here on the signal thread and a cycle is then requested under
  // the new setting. If it was 30 before, the cycle is what gets the pending flag noticed.
  if (configuredMaxCycleDelay() >= 1)
    requestNegotiatorCycle("cm::handleSighup() requests NEGOTIATOR CYCLE\n");
}

// The caller must hold the configuration lock on entry and holds it again on return. In between it
// is free, so after a true result anything the caller took from the configuration beforehand has
// to be fetched again.
bool cm::performPendingReconfig() {
  static const char* const who = "bool cm::performPendingReconfig()";
  if (!needsReconfig()) return false;
  dprintfx(D_NEGOTIATE, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
  // Cleared before the reread: a SIGHUP that arrives meanwhile asks for another one.
  setReconfigFlag(false);
  SemaphoreConfig& config_lock = configuration_lock();
  // reconfig takes this lock for write through p(); keeping the caller's hold here would make the
  // thread wait for itself. pr() below takes the hold back.
  config_lock.v(who);
  reconfig();
  config_lock.pr(who);
  return true;
}

// Rereads the configuration and brings the live records in line with it. The old values are
// captured first, then the settings are reread, then users, groups, classes and machines are
// updated, and the notice to the main cluster goes out once the locks are released. It must be
// entered without the configuration lock.
void cm::reconfig() {
  static const char* const who = "void cm::reconfig()";
  SemaphoreConfig& config_lock = configuration_lock();
  config_lock.p(who);
  SemaphoreGuard path = lockServerpath("cm::reconfig");
  SemaphoreGuard queues = lockUpdateQueues("cm::reconfig");

  VtCluster* old_cluster = VtConfig::this_cluster;
  // With no earlier cluster the old value counts as DSTG_JIT, so a first configuration that says
  // AT_SUBMIT is treated as a change below.
  int32_t old_dstg = old_cluster ? old_cluster->dstg_time() : VtCluster::DSTG_JIT;
  // The local role before the reread, and the cluster's name then, for the notice to the
  // main cluster when the role changes.
  const bool was_local = old_cluster && old_cluster->isScaleAcrossLocal();
  string old_name;
  if (VtMCluster* own = old_cluster ? old_cluster->getMCluster() : nullptr) {
    old_name = own->name();
    own->rel_ref(who);
  }
  // Every record aged under the settings it was used with.
  if (fair_share_on()) fair_share_table->update_ALL(who);

  dprintfx(D_ALWAYS, "Re reading config file\n");
  {
    VtConfig reader;
    // A failed read skips the daemon and log settings only. The steps below still run, against
    // whatever configuration is then in place.
    if (reader.read() == 0) {
      readDaemonSettings();
      applyLogSettings();
    }
  }
  init_params();
  if (fair_share_on()) logFairShareRates("cm::reconfig");

  // The server path is given back early; the record updates below continue under the configuration
  // lock and "Update Queues", which is held until just before the end.
  path.release();

  reconfigUsers();
  reconfigGroups();
  reconfigClasses();
  recheck_queued_limits();
  reconfigMachines();

  reconfigAssignedSteps();
  reconfigSysprio();

  VtCluster* c = VtConfig::this_cluster;
  // Only the change from JIT to AT_SUBMIT drops the scheduling windows; a change the other way
  // leaves them alone.
  if (c && old_dstg == VtCluster::DSTG_JIT && c->dstg_time() == VtCluster::DSTG_AT_SUBMIT) {
    DstgSchedHelper* dstg = DstgSchedHelper::me();
    dprintfx(D_CONFIG, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
             dstg->countOfSchedWindows());
    dstg->removeAllSchedWindows();
  }

  // A changed local role is told to the main cluster, after the locks are given back.
  VtMCluster* main = nullptr;
  bool is_local = false;
  // The main cluster sends no such notice. For the others main stays null unless the role differs:
  // false before and true now leads to the reset notice, true before and false now to the shutdown
  // notice.
  if (c && !c->isScaleAcrossMain()) {
    is_local = c->isScaleAcrossLocal();
    if (is_local != was_local) main = c->getMainCluster();
  }

  queues.release();
  config_lock.v(who);
  if (main) announceLocalRole(main, is_local, old_name);
}

// Takes over the caller's reference to main and releases it at the end, so the caller must not use
// main afterwards. The notice is queued on main with no configuration lock held.
void cm::announceLocalRole(VtMCluster* main, bool is_local, const string& old_name) {
  static const char* const who = "void cm::reconfig()";
  if (is_local) {
    auto* reset = new LocalCMResetOutboundTransaction();
    // The extra reference keeps the transaction alive for this method while queueCM deals with it;
    // it is dropped as soon as the queueing is done.
    reset->get_ref(who);
    // Without contact yet the first contact comes first; its end sends the notice.
    if (!main->queueCM(reset)) requestMainCMContact();
    reset->rel_ref(who);
  } else {
    // Carries the name from before the reread, since the main cluster knew this cluster under that
    // name even if the new configuration has changed it.
    auto* down = new LocalCMShutdownOutboundTransaction(nullptr, old_name);
    down->get_ref(who);
    main->queueCM(down);
    down->rel_ref(who);
  }
  main->rel_ref(who);
}

namespace {

// Marks every step of a record tree of steps for rescan.
void rescan_tree(RecordTree& steps) {
  // first() and next() take no cursor, so the position belongs to the tree itself; the loop body
  // must not start another walk of the same tree.
  for (void* s = steps.first(); s; s = steps.next())
    cm::set_rescan_on(static_cast<cmStep*>(s), nullptr, nullptr);
}

void rescan_steps_of(RecordTree& class_records) {
  for (void* r = class_records.first(); r; r = class_records.next()) {
    AuxClassRec* aux = static_cast<AuxClassRec*>(r);
    // The steps of a class record are split over two trees, and both are marked, so steps that are
    // currently not queued are looked at again too.
    rescan_tree(aux->queued);
    rescan_tree(aux->not_queued);
  }
}

const char* const reconfig_who = "void cm::reconfig()";

// What tells a user reread from a group reread: the stanza type and the messages.
struct LimitRecKind {
  VT_Type type;
  const char* null_stanza;    // no stanza and no "default" one
  const char* keeps_limits;   // %s: the record's name
  // This and the other message members are handed to dprintfx as formats at run time, where the
  // compiler cannot check them. Their conversions must match the arguments in reconfig_limit_rec
  // in number, order and type.
  const char* limits;         // %s %d %d %d %d: name, queued, idle, running, total tasks
  const char* reservations;   // %s %d %d: name, max_reservations, cur_total_reservations
  const char* rescan;         // %s: the record's name
};

// Rereads the limits of a user or group record from its stanza, else the "default" one, and
// rescans its steps when a limit on running steps opens up. more, when given, rereads what
// only that kind of record has, between the two.
void reconfig_limit_rec(LimitRec* rec, RecordTree& class_index, const LimitRecKind& k,
                        void (*more)(LimitRec*)) {
  // Returns a reference that is held until the end, because copy_limits reads from the stanza. The
  // null case below has nothing to release.
  VtConfig* stanza = record_stanza(rec->name, k.type);
  if (!stanza) {
    // Refused, not fatal: the record keeps the limits it has.
    dprintfx(D_ALWAYS, "%s", k.null_stanza);
    dprintfx(D_ALWAYS, k.keeps_limits, rec->name);
    return;
  }
  // Saved before copy_limits overwrites maxjobs. If the limit goes from 4 to 8, RescanRule::needed
  // is given 4, 8 and the number of steps running now.
  int32_t old_running = rec->maxjobs;
  rec->copy_limits(stanza);
  dprintfx(D_CONFIG, k.limits, rec->name, rec->maxqueued, rec->maxidle, rec->maxjobs,
           rec->max_total_tasks);
  dprintfx(D_RESERVATION, k.reservations, rec->name, rec->max_reservations,
           rec->cur_total_reservations);
  // Runs before the rescan test, so a user's limits per class are already the new ones when the
  // steps are marked.
  if (more) more(rec);
  if (RescanRule::needed(old_running, rec->maxjobs, rec->steps_running.getReal())) {
    dprintfx(D_NEGOTIATE, k.rescan, rec->name);
    rescan_steps_of(class_index);
  }
  stanza->rel_ref(reconfig_who);
}

// The reservation limits and the per-class limits of a user.
void reconfig_user_classes(LimitRec* rec) {
  // The cast holds because reconfigUsers, which walks UserRec records, is the one place that
  // passes this function.
  UserRec* u = static_cast<UserRec*>(rec);
  dprintfx(D_RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n",
           u->name, u->max_reservation_duration);
  dprintfx(D_RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %d\n",
           u->name, u->max_reservation_expiration);

  RecordTree& classes = u->uclass_index;
  for (void* r = classes.first(); r; r = classes.next()) {
    AuxClassRec* aux = static_cast<AuxClassRec*>(r);
    const char* class_name = aux->class_rec ? aux->class_rec->name : "";
    VtConfig* class_stanza = record_stanza(class_name, VT_CLASS_STANZA);
    if (!class_stanza) {
      dprintfx(D_ALWAYS, "cm::reconfig: Class stanza is NULL.\n");
      continue;
    }
    // The limits of a user within a class sit in a user substanza of the class stanza, not in the
    // user's own stanza. Two references are therefore held from here on, and both exits give back
    // what they hold.
    VtConfig* sub = class_stanza->get_substanza(string(u->name), VT_USER_SUBSTANZA);
    if (!sub) {
      dprintfx(D_ALWAYS, "cm::reconfig: User substanza is NULL.\n");
      dprintfx(D_ALWAYS, "cm::reconfig: user %s keeps its limits in class %s.\n", u->name,
               class_name);
      class_stanza->rel_ref(reconfig_who);
      // One class without a substanza for this user does not end the loop; the record keeps its
      // old limits and the next class is tried.
      continue;
    }
    aux->maxqueued = sub->get_int("maxqueued");
    aux->maxidle = sub->get_int("maxidle");
    aux->maxjobs = sub->get_int("maxjobs");
    aux->max_total_tasks = sub->get_int("max_total_tasks");
    dprintfx(D_CONFIG,
             "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
             "max_steps_running=%d, max_total_tasks=%d\n",
             u->name, class_name, aux->maxqueued, aux->maxidle, aux->maxjobs,
             aux->max_total_tasks);
    sub->rel_ref(reconfig_who);
    class_stanza->rel_ref(reconfig_who);
  }
}

// The reservation limits a group has beside those it shares with users.
void reconfig_group_reservations(LimitRec* g) {
  // Only logs. Being called as the extra step of reconfig_limit_rec, it prints the values that
  // stand after copy_limits.
  dprintfx(D_RESERVATION, "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n",
           g->name, g->max_reservation_duration);
  dprintfx(D_RESERVATION,
           "RES: cm::reconfig: GroupRec %s, get_max_reservation_expiration = %d\n", g->name,
           g->max_reservation_expiration);
}

}  // namespace

void cm::reconfigUsers() {
  static const LimitRecKind users{
      VT_USER_STANZA,
      "cm::reconfig: User stanza is NULL.\n",
      "cm::reconfig: user %s keeps its limits: there is neither a user stanza of "
      "that name nor a \"default\" one.\n",
      "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, "
      "max_steps_running=%d, max_total_tasks=%d\n",
      "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
      "Rescanning all steps for user %s\n"};
  // The walk uses the path's own cursor, so nothing called from the loop may move it. The class
  // trees walked inside belong to the single user record.
  BT_Path::path_t& vec = userpath.path();
  for (void* p = userpath.locate_first(vec); p; p = userpath.locate_next(vec)) {
    UserRec* u = static_cast<UserRec*>(p);
    reconfig_limit_rec(u, u->uclass_index, users, reconfig_user_classes);
  }
}

void cm::reconfigGroups() {
  static const LimitRecKind groups{
      VT_GROUP_STANZA,
      "cm::reconfig: Group stanza is NULL.\n",
      "cm::reconfig: group %s keeps its limits: there is neither a group stanza of "
      "that name nor a \"default\" one.\n",
      "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, "
      "max_steps_running=%d, max_total_tasks=%d\n",
      "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
      "Rescanning all steps for group %s\n"};
  BT_Path::path_t& vec = grouppath.path();
  for (void* p = grouppath.locate_first(vec); p; p = grouppath.locate_next(vec)) {
    GroupRec* g = static_cast<GroupRec*>(p);
    reconfig_limit_rec(g, g->gclass_index, groups, reconfig_group_reservations);
  }
}

namespace {

// Rereads one class record; a class whose stanza and "default" stanza are both gone keeps
// its limits instead of stopping the daemon.
void reconfig_class(ClassRec* rec, void*, void*) {
  // This look-up only tests that a stanza exists. Its reference is given back before
  // ClassRec::reconfig, which receives just the record.
  VtConfig* stanza = record_stanza(rec->name, VT_CLASS_STANZA);
  if (!stanza) {
    dprintfx(D_ALWAYS, "ClassRec::reconfig: Class stanza is NULL.\n");
    dprintfx(D_ALWAYS,
             "cm::reconfig: class %s keeps its limits: there is neither a class stanza of that "
             "name nor a \"default\" one.\n",
             rec->name);
    return;
  }
  stanza->rel_ref("void cm::reconfig()");
  ClassRec::reconfig(rec, nullptr, nullptr);
}

}  // namespace

void cm::reconfigClasses() {
  // The records first: rereading their rules may file further records.
  SemaphoreGuard g("void cm::reconfig()", classpath, "classpath", SemaphoreGuard::Write);
  SimpleVector<ClassRec*> recs(0, 5);
  // The pointers are collected without references; they stay valid because the write lock on
  // classpath is held until the second loop is done.
  classpath.do_scan([](ClassRec* r, void* v, void*) { static_cast<SimpleVector<ClassRec*>*>(v)->insert(r); }, &recs,
                    nullptr);
  for (int i = 0; i < recs.size(); ++i) reconfig_class(recs[i], nullptr, nullptr);
}

void cm::reconfigSysprio() {
  // Every step takes the SYSPRIO of the expression now in force, so the next pass orders by it.
  Rebalance::reset_every_sysprio();
}

// Works in two stages. Under MachineSync and Cloudserverpath the machine records are updated and
// those to be taken down are collected; the take-down itself follows after both locks are
// released, with just the machine's own lock added to what reconfig holds.
void cm::reconfigMachines() {
  static const char* const who = "void cm::reconfig()";
  VtCluster* c = VtConfig::this_cluster;
  bool mark_removed_down = c && c->mark_removed_machines_down();
  SimpleVector<cmMachine*> down(0, 5), schedd_down(0, 5);

  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  // cm::config takes Cloudserverpath before "Update Queues" and MachineSync; both hold the
  // configuration lock for write, so they never meet.
  LockRankException cloud_after_sync(LockRank::CloudServerPath, LockRank::MachineSync,
                                     LockRank::Configuration);
  vt_lock_write(who, Cloudserverpath, "Cloudserverpath");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    cmMachine* machine = static_cast<cmMachine*>(m);
    const char* name = machine->name().c_str();
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::reconfig\n",
             name);
    machine->machineLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::reconfig\n",
             name);
    bool current = cm::machineIsCurrent(machine);
    // Clearing REPORTED makes this happen once: a second reconfig finds the flag off and does not
    // collect the same machine again, unless it has reported in the meantime. The reference keeps
    // the record alive until the second stage.
    if (mark_removed_down && machine->flag_is_set(cmMachine::REPORTED) && !current) {
      machine->clear_flag(cmMachine::REPORTED);
      machine->get_ref(who);
      down.insert(machine);
    }
    // A machine that is no longer current gets no stanza, so its limits and its place in the cloud
    // list stay as they are.
    VtConfig* stanza = current ? VtConfig::find_stanza(machine->name(), VT_MACHINE_STANZA) : nullptr;
    if (stanza) {
      if (stanza->get_bool("schedd_fenced")) {
        machine->get_ref(who);
        schedd_down.insert(machine);
      }
      // The old limit is needed for the comparison below, which decides whether the steps of this
      // schedd deserve another look.
      int32_t old_limit = machine->max_jobs_scheduled;
      machine->max_jobs_scheduled = stanza->get_int("max_jobs_scheduled");
      if (RescanRule::needed(old_limit, machine->max_jobs_scheduled,
                             machine->steps_scheduled.getReal())) {
        dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", name);
        machine->schedd_steppath.scan(cm::set_rescan_on, nullptr, nullptr);
      }
      bool exclusive = stanza->get_bool("master_node_exclusive");
      // Only a real change of the setting resets the run class records. Clearing the scanned flag
      // and both stamps discards what was noted under the old rule; an unchanged setting keeps
      // those results.
      if (exclusive != machine->flag_is_set(cmMachine::MASTER_NODE_EXCLUSIVE)) {
        for (void* r = machine->runclasspath.first(); r; r = machine->runclasspath.next()) {
          RunClassRec* run = static_cast<RunClassRec*>(r);
          run->flags &= ~RunClassRec::RUN_SCANNED;
          run->run_stamp = 0;
          run->defer_stamp = 0;
        }
        if (exclusive)
          machine->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
        else
          machine->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
      }
      int32_t provision = stanza->get_int("provision_node");
      bool listed = Cloudserverpath.do_find(Cloudserverpath.bt_path().path(), machine) != nullptr;
      // do_find returns the machine with a reference added. Only the fact that it is listed
      // matters, so the reference goes back at once.
      if (listed) machine->rel_ref("cloud look-up");
      // Four cases: a positive value with the machine not listed adds it, 0 with the machine
      // listed removes it, and a positive value already listed or 0 not listed changes nothing. A
      // negative value leaves the list alone.
      if (provision > 0 && !listed) {
        Cloudserverpath.do_enqueue(Cloudserverpath.bt_path().path(), machine);
        dprintfx(D_NEGOTIATE, "Put Machine %s into cloud server list\n", name);
      } else if (provision == 0 && listed) {
        Cloudserverpath.do_dequeue(Cloudserverpath.bt_path().path(), machine);
        dprintfx(D_NEGOTIATE, "Delete Machine %s from cloud server list\n", name);
      }
      stanza->rel_ref(who);
    }
    machine->machineLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::reconfig\n\n",
             name);
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
  vt_unlock(who, Cloudserverpath, "Cloudserverpath");
  dprintfx(D_CONFIG,
           "cm::reconfig: the machine records keep no second status word; its bit 0 is not "
           "cleared.\n");

  // The index loops work on the collected machines, so machine_down runs without the walk's locks.
  // Releasing the reference comes last, after the machine's lock is given back, since the record
  // might not outlive it.
  for (int i = 0; i < down.size(); ++i) {
    down[i]->machineLock().p();
    down[i]->machine_down();
    down[i]->machineLock().v();
    down[i]->rel_ref(who);
  }
  for (int i = 0; i < schedd_down.size(); ++i) {
    cmMachine* m = schedd_down[i];
    m->machineLock().p();
    // Tested here and not when collecting, because the machine's lock was released in between; a
    // schedd that is already down is passed over, but its reference is still released.
    if (m->flag_is_set(cmMachine::SCHEDD_UP)) m->schedd_down();
    m->machineLock().v();
    m->rel_ref(who);
  }
}
