// cm: the central manager's process object. Exactly one exists (cm::thecm). It derives from
// one base per layer below it: cmStatus (pending status updates, transaction handlers) on
// cmDispatch (the scheduler object, the hold-and-defer cycle) on cmModel (indexes, queues,
// records, time-delay queues), and adds the daemon: its start-up hooks, configuration,
// listeners, timers, signals and the negotiation thread.
//
// Lock order (ranked, sync/LockRank.h): configuration lock, "Cloudserverpath",
// "serverpath" (write), "Update Queues", "JobStartPreemptCollection" (write; backfill only),
// "MachineSync", machine locks, "new_jobs_list", "pending_status_update_lock"; the bases
// below name the locks each layer takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <sys/time.h>

#include "core/string.h"
#include "net/ListenInfo.h"
#include "net/PeerDirectory.h"
#include "process/VtNetProcess.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"
#include "util/UiList.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/status/cmStatus.h"

#include "cm/frame/CleanKtPartitions.h"
#include "cm/frame/MonitorLocalCMs.h"
#include "cm/frame/MonitorMachines.h"
#include "cm/frame/ShowThreadCount.h"

class IntervalTimer;
class VtMCluster;
class VtConfig;

class cmKtManager;

class cm : public cmStatus, public VtNetProcess, public PeerDirectory {
 public:
  cm();
  ~cm() override;
  cm(const cm&) = delete;
  cm& operator=(const cm&) = delete;

  static cm* thecm;

  // The handler of an accepted code: the user command layer's, else the status layer's
  // (cmStatus::commandHandler); null while its transaction class is not part of the daemon.
  static CommandHandler commandHandler(int32_t code);
  // The refusal answer of a code sent by a peer without its role: the user command
  // layer's, else the status layer's; null for a code without one (its connection is
  // closed).
  static CommandHandler commandRefusal(int32_t code);

  // ---- start-up hooks ----
  void initialize(int argc, char** argv) override;
  void config() override;
  void init_params() override;
  // The Ketra step of the parameter set-up (cluster with Ketra enabled).
  void initKetra(VtCluster* c);
  // The bridge-log thread: a pipe whose write end the bridge writes its messages to, read
  // by the thread "cm::ktBridgeLogThread" into the log.
  void startKtBridgeLog(cmKtManager* manager);
  static void ktBridgeLogThread(void* manager, void* readEnd);
  void set_sigs() override;
  void startThreads() override;
  // The start-up of startThreads, run under the configuration lock.
  void startThreadsLocked();
  // Queues the start notice to the master; a notice that cannot be queued fails the start.
  bool sendStartNotice();
  VtConfig* allocateConfig() override { return nullptr; }
  // Opens the log once, as soon as the configuration names it, so that start-up is
  // logged; later calls do nothing.
  int init_log() override;

  // ---- identity, log and path hooks ----
  const char* myName() override;
  const char* myDCEName() override;
  const char* myDebugName() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  // The machine's address when its stanza gives its own (several machines on one host),
  // else every address; the collector listens there too. The caller holds the
  // configuration lock.
  const char* netprocessStreamAddress() override;
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override;
  string* get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  int init_cm() override;
  void init_cm_recovery() override {}
  int init_resd() override { return 0; }
  int transactionOrigin() override { return 3; }
  int default_timer_interval() override { return 60; }
  int collectorStreamPort();
  // A port keyword: this machine's stanza's own value, else the local cluster's.
  int ownPort(const char* keyword, int dflt);

  // ---- signals, shutdown, reconfiguration ----
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  // The daemon's one orderly end: exit status 0.
  [[noreturn]] void shutdown() override;
  // Longest wait of a stopping scale-across local cluster for its shutdown notice to the
  // main cluster's central manager to be dealt with.
  static constexpr int SHUTDOWN_NOTICE_WAIT_MS = 30000;
  // Waits until done is posted (the notice was delivered or given up), at most bound_ms;
  // true when it was posted. The event must outlive a notice that is still queued when the
  // wait gives up, so the caller allocates it and leaves it to the ending process then.
  static bool awaitShutdownNotice(Event& done, int bound_ms = SHUTDOWN_NOTICE_WAIT_MS);
  // The cluster is a scale-across local cluster whose main cluster record exists.
  virtual bool isScaleAcrossLocal();
  // Queues the shutdown notice to the main cluster's central manager; the notice posts done
  // when it has been dealt with. False when it was not queued (done is then never posted).
  virtual bool queueShutdownNotice(Event& done);
  // The link threads of another cluster (the core library's hooks and the reset): one
  // cluster's up, down and reset work runs in order on one worker (ClusterLinks).
  void startClusterUpThread(VtMCluster* c) override;
  void startClusterDownThread(VtMCluster* c) override;
  void startResetClusterThread(VtMCluster* c);
  // Scale-across first contact at start-up: the main cluster asks every other cluster's
  // central manager, a local cluster the main cluster's. Takes the configuration lock.
  void requestScaleAcrossContacts();
  // The poll of the local clusters not marked up (MonitorLocalCMs).
  static void pollingLocalCM();
  virtual void reconfig();
  // Tells the main cluster of a changed local role: the reset notice when the cluster has
  // become a local one, the shutdown notice with its name before the reread when it no
  // longer is. Takes over the reference on main.
  void announceLocalRole(VtMCluster* main, bool is_local, const string& old_name);
  bool performPendingReconfig();
  void setReconfigFlag(bool on);
  bool needsReconfig();

  // ---- listeners ----
  void startCollectorConnectionThread();
  // Peers: the roles come from PeerCheck; a TCP peer that speaks for a machine gets that
  // machine's record, a local peer and a command that speaks for none this host's; the
  // record is held while the connection lasts.
  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;
  // Files a machine record for every configured machine, stamped with the configuration
  // pass, and picks this host's record. The caller holds the configuration lock.
  void loadMachines();
  // Settings the core library keeps process-wide (the ports of the masters, schedds and
  // startds), then loadMachines.
  void readDaemonSettings();

  // ---- negotiation thread ----
  static void negotiateThread(void* process);
  // Starts "negotiateThread"; a thread that cannot be started fails the start. Returns
  // the result of Thread::start.
  int startNegotiationThread();
  [[noreturn]] void startNegotiations();
  // One pass of the scheduler, which takes "serverpath" and "Update Queues" itself.
  void negotiationPass();
  // What the negotiation thread does between two waits: takes the pending work, runs a
  // pending reconfiguration and one pass. The caller holds the configuration lock for read.
  void negotiationCycle();
  // The minimum-delay phase: waits until min_delay seconds have passed since pass_end, or
  // less when immediate or fast-path steps wait, a reconfiguration is pending or the
  // process is stopping; a cycle request meanwhile has its pending work applied at once.
  // The caller holds neither the configuration lock nor the run-control token.
  void waitMinimumCycleDelay(const timeval& pass_end, int32_t min_delay);
  // Immediate steps wait, or a fast-path step arrived (the mark is cleared).
  bool passDueAtOnce();
  void applyPendingWorkBetweenPasses();
  // Set once the orderly end has begun.
  bool stopping() const { return stopping_.load(); }

  // ---- machines ----
  void monitor_machines(int interval);
  int send_status(int (*fn)(cmMachine*, void*), void* arg);

  // Opens a debug dump file named base in the daemon's log directory: created or
  // truncated, never through a symbolic link, readable by the owner alone. Null when it
  // cannot be opened (the reason is logged).
  FILE* openDumpFile(const char* base);


  // ---- members ----
  // The fair share table "globalCMFairShareHashtable", made by the constructor and
  // installed as cmFairShareHashtable::global() and as the model's reader of used shares.
  std::unique_ptr<cmFairShareHashtable> fair_share_table;
  // Machines the monitor found down whose steps are still to be told (a reference each).
  UiList<cmMachine> machine_down_list;
  int32_t min_cycle_delay = 0;
  int32_t max_cycle_delay = 0;
  double cumulative_dispatch_time = 0.0;

  ShowThreadCount show_thread_count;
  MonitorMachines monitor_machines_timer;
  CleanKtPartitions clean_kt_partitions;
  // The bridge-log pipe's write end (-1 while no bridge-log thread runs) and its stream,
  // which the bridge writes its messages to.
  int bridge_log_fd = -1;
  FILE* bridge_log_stream = nullptr;
  MonitorLocalCMs monitor_local_cms;


  bool reconfig_pending = false;
  Semaphore reconfig_lock{1, 0, 0};

  bool fastpath_interruptible = true;
  bool dispatch_interrupted = false;

  string unix_path;
  std::string listen_address_;

 private:
  void applyMachineSettings(const char* where);
  void setTimerSeconds(IntervalTimer& timer, int32_t seconds, const char* label);
  void writeStepDump(FILE* f);
  void reconfigUsers();
  void reconfigGroups();
  void reconfigClasses();
  void reconfigMachines();
  // Resets the SYSPRIO of every step of global_steppath (the caller holds "Update Queues").
  void reconfigSysprio();
  void fillCloudList();
  // The share sizes recomputed and logged with the fair share settings (fair share on).
  void logFairShareRates(const char* label);
  void stopCollectorListener();
  [[noreturn]] void endProcess(int status);

  string debug_flags_text_;
  bool log_opened_ = false;
  // When the negotiation thread last checked that its master is still there.
  time_t last_orphan_check_ = 0;
  std::atomic<bool> stopping_{false};
};
