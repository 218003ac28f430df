// Master: the process object of Vantrel_master, the root daemon of every host. It starts
// the daemons its configuration names for this host, watches and restarts them, stops,
// reconfigures and recycles them on signals and control requests, and answers the
// control and configuration-service transactions.
//
// Lock order: the configuration lock, then shutting_down_lock, then daemon_list_lock,
// then a daemon's own lock; user_process_list_lock is taken with no other master lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/VtConfigStats.h"
#include "model/CentralManagerQueue.h"
#include "net/PeerDirectory.h"
#include "process/DatagramListener.h"
#include "process/VtNetProcess.h"
#include "sync/IntervalTimer.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"
#include "core/SimpleVector.h"
#include "util/UiList.h"

class CtlParms;
class DaemonProcess;
class DatagramMachineQueue;
class FileSystemIntervalTimer;
class Machine;
class MachineQueue;
class MasterUserProcess;
class OutboundTransAction;

// Lowers the daemons' restart counts, one per period.
class RestartTimer : public IntervalTimer {
 public:
  ~RestartTimer() override { stop(); }
  void IntervalAction() override;
};

// The central manager role's tick: heartbeats while active, the stand-by check while in
// stand-by.
class CMRTimer : public IntervalTimer {
 public:
  ~CMRTimer() override { stop(); }
  void IntervalAction() override;
  int32_t last_send = 0;    // when heartbeats were last queued by a tick
  int32_t last_check = 0;   // when the stand-by check last ran
};

// Asks the resource manager for the active schedds (14): every period, which doubles from
// 5 seconds up to 10 minutes. Armed while this host is the active central manager after a
// take-over.
class ScheddHostTimer : public IntervalTimer {
 public:
  static constexpr int FIRST_MS = 5000;
  static constexpr int LONGEST_MS = 600000;
  ~ScheddHostTimer() override { stop(); }
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

// One candidate of a manager role, in configuration order.
struct RecoveryEntry {
  std::string name;
  int32_t last_heartbeat = 0;   // seconds since the epoch
  int alive = 1;
};

class Master : public VtNetProcess, public PeerDirectory {
 public:
  // Role states of a manager role on this host.
  enum RoleState { ROLE_NONE = 0, ROLE_STANDBY = 1, ROLE_ACTIVE = 2 };
  // The failover flags word.
  enum FailoverFlag : uint32_t {
    CM_PRIMARY = 0x0001, CM_ALTERNATE = 0x0040, REGMGR_PRIMARY = 0x0200,
    REGMGR_ALTERNATE = 0x0400, RESD_PRIMARY = 0x0800, RESD_ALTERNATE = 0x1000
  };
  static constexpr int DEFAULT_HEARTBEAT_INTERVAL = 300;
  static constexpr int DEFAULT_TIMEOUT_COUNT = 6;
  enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESD = 5,
                      NUM_DAEMONS = 6 };
  // RESTARTS_PER_HOUR is capped here; a negative value counts as 0.
  static constexpr int MAX_RESTARTS_PER_HOUR = 120;
  // Longest run of the administrator's start-up script.
  static constexpr int VTRC_WAIT_MS = 60000;
  // The PATH the script and the daemons get when the master runs as root.
  static constexpr const char* DefaultPath = "PATH=/bin:/usr/bin:/sbin:/usr/sbin";

  // 1: main forks into the background (unless the first argument is -f).
  static int background;
  // Written to (one byte) and closed once the master has started: the process that forked
  // it into the background then ends with 0. -1: none.
  static int startup_fd;
  static Master* theMaster;

  Master();
  ~Master() override;

  // Refuses a start that is neither root nor the configured administrator user; then the
  // framework's main.
  int main(int argc, char** argv) override;
  void initialize(int argc, char** argv) override;
  void usage() override;
  void config() override;
  void init_params() override;
  void set_sigs() override;
  void startThreads() override;
  // A fatal error: the process ends through the shutdown with this status.
  void exit(int code) override;

  const char* myName() override { return "Vantrel_master"; }
  const char* netprocessService() override { return "Vantrel_master"; }
  int netprocessStreamPort() override;
  // This machine's own address when its stanza gives one (several machines on one host):
  // the stream and datagram listeners are bound there alone; else every address.
  const char* netprocessStreamAddress() override { return listenAddress().c_str(); }
  int netprocessDgramPort() override;
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override;
  // Opens the log once, as soon as the settings name it; later calls do nothing.
  int init_log() override;
  string* get_debugflags() override;
  int get_max_log_size() override;
  int transactionOrigin() override { return 9; }
  string& commDirectory() override;

  void handleSighup() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSigterm() override;

  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;

  // ---- the daemon set ----
  void runnableDaemons(SimpleVector<int>& runs);
  int startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& removed);
  void moveDaemons();
  void reconfigCmd();
  // The one shutdown trigger: marks the master shutting down with the exit code (0 for an
  // orderly stop) and starts the shutdown thread once.
  void sigShutdown(int exit_code = 0);
  bool shuttingDown();
  void shutdownCmd();
  // Stops and re-executes the master with its options and -r; a failure shuts down with 1.
  void restart_master();
  // Every daemon: SIGTERM, a bounded wait, then SIGKILL to the process groups of the ones
  // still running. Empties the slots.
  void terminateDaemons();
  void decrementRestartCounts();
  // The slot's daemon with one reference for the caller, or null.
  DaemonProcess* daemonAt(int slot);

  // ---- mail ----
  void obituary(int status, const std::string& name, const std::string& path,
                const std::string& log);
  void mail_exceeded_restarts_per_hour(const char* name);
  void mail_to_admin(const char* subject, const char* text, int lines);

  // ---- start-up pieces ----
  // The environment the daemons inherit: the entries as they are, except that a root
  // master replaces PATH by DefaultPath and one without a PATH entry gains it.
  static std::vector<std::string> buildEnvironment(char** env, bool root);
  void init_environ();
  // The administrator's start-up script (see run_vantrelrc in the .cpp): its exit status,
  // 0 when there is none, -1 when it is refused or cannot run.
  int run_vantrelrc();
  // Why the start-up script at path may not run for the user owner; null when it may: a
  // regular file (not a link) owned by owner and writable by nobody else, and owner is not
  // root (the script never runs as root).
  static const char* vtrcRefusal(const std::string& path, uid_t owner);

  // ---- central manager notices ----
  void changeLastKnownCM(const std::string& name);
  void sendCMnotifications();
  void sendLocalCMnotifications();
  // Writes "Vantrel_CM" in dir (a temporary file of this writer's own, then rename; the
  // masters of several machines on one host may share dir): 0, or -1 (logged).
  static int write_cm_rec(const std::string& dir, const std::string& name);
  // The central manager's stream queue (made on first use); null without a central manager.
  int queueNegotiator(OutboundTransAction* tx);

  // ---- central manager failover (the caller holds the configuration lock for write
  // where a method changes the role's state) ----
  // The role's state from the configuration: candidates, flags, list, timer period.
  void cmr_init();
  // Heartbeat interval, timeout and the timer's period from the configuration.
  void cm_timer_params();
  void cmrTick();
  void check_on_cm(int32_t now);
  void enter_CM_state();
  void exit_CM_state(int position);
  int32_t updateCMRentry(int position);
  void send_cm_heartbeats();
  void send_CM_requests();
  // Handlers of the failover transactions; sender is the peer the connection proved.
  void cm_request(Machine* requester);
  void cm_heartbeat(const std::string& sender);
  void cm_notify(const std::string& name);
  void cm_timeout(const std::string& name);
  void cm_retiring(const std::string& machine);
  // Starts the central manager in slot 0, or makes a running one reread its configuration.
  void startCentralManager();
  // Empties slot 0 and sends the daemon SIGTERM; waits for it (bounded, then its group is
  // killed) when wait is set, else a thread of its own does.
  void stopCentralManager(bool wait = false);
  // Queues a heartbeat (68) by datagram to the master of the named machine.
  int queueDatagramMaster(const std::string& machine, OutboundTransAction* tx);
  int cmState() const { return _cm_state; }
  int cmExpected() const { return _cm_expected; }
  int cmSelf() const { return _cm_self; }
  uint32_t failoverFlags() const { return _failover_flags; }
  const std::vector<RecoveryEntry>& cmrList() const { return _cmr_list; }
  int cmHeartbeatInterval() const { return _cm_interval; }
  int cmTimeout() const { return _cm_timeout; }

  // ---- parameter checks (each gives the lines to log, in order, and answers true when
  // the master must not run) ----
  // MALLOCTYPE set and not that of VT_MALLOCTYPE, or LDR_CNTRL asking for large pages
  // ("large_page_data=y" or "=m", any case); not looked at for a version report.
  static bool environmentRefused(const char* malloctype, const char* vt_malloctype,
                                 const char* ldr_cntrl, bool version_option,
                                 std::vector<std::string>& lines);
  // A security mechanism (SECURITY_MECHANISM) this build does not support: DCE, VORSA.
  static bool securityRefused(const std::string& mechanism, const char* program,
                              std::vector<std::string>& lines);
  // JOB_LIMIT_POLICY (when set) and JOB_ACCT_Q_POLICY below 1 are warned about and left
  // as they are; never fatal.
  static void policyWarnings(const std::string* job_limit_policy, int job_acct_q_policy,
                             std::vector<std::string>& lines);

  // ---- start-up checks ----
  // A TCP (SOCK_STREAM) or UDP (SOCK_DGRAM) port some process holds on the numeric IPv4
  // address (null or empty: on any address of this host).
  static bool portInUse(int port, int type, const char* address = nullptr);
  // Tells the terminal which daemon's port is taken; "final" ends the start with status 1.
  void give_startup_errors(const char* name, int port);
  // The ports of the daemons this host runs and the master's own, at the first start.
  void checkStartupPorts();
  // Two installed packages of different versions stop the start.
  void checkPackageVersions();
  // -V / -E: this master's version and those of the configured programs (each run
  // directly with -v), then the process ends.
  [[noreturn]] void versionReport();

  // ---- file-system monitors ----
  // Rebuilds the monitors from the configuration (the old timer is destroyed on a thread
  // of its own) and checks them at once.
  void start_fs_monitor();
  // The directory kinds of the monitors, in the order they are set up.
  enum FsKind { FS_LOG, FS_SAVELOGS, FS_SPOOL, FS_EXECUTE, FS_HISTORY,
                FS_RESERVATION_HISTORY, FS_KINDS };
  // What decides the monitored directories.
  struct FsSettings {
    std::string log, savelogs, spool, execute, history_file, reservation_history_file;
    bool savelogs_on = false, schedd = false, startd = false;
    int32_t accounting = 0;   // VtCluster::A_ON, A_RES
  };
  // The directory of each kind; empty where the kind is not monitored: save logs while
  // they are on, the spool where the schedd runs, the execute directory where the startd
  // runs, the history files' directories where the schedd runs and their accounting is on.
  static std::vector<std::string> fsMonitorDirectories(const FsSettings& s);
  // A path's directory: up to and including its last "/", "." without one, empty for an
  // empty path.
  static std::string directoryPart(const std::string& path);
  // The save-logs setting: SAVELOGS_ENABLED at each parameter read, then the switch.
  bool savelogsEnabled() const { return _savelogs_enabled.load(); }
  // The switches (111, 112, 113, 145) to this host's daemons; enableLogs also turns the
  // master's own log off or on and answers whether it was on.
  int enableLogs(int on);
  void enableSavelogs(int on);
  virtual void enableAccounting(int on);
  void enableReservationAccounting(int on);
  // Job accounting held off by the suspend threshholds of the history directory (their
  // addresses). The first turns the schedd's accounting off (113 0), the last to recover
  // turns it on (113 1); a schedd started while one holds it is turned off at once, since
  // it starts as ACCT says. True when the switch was sent.
  bool accountingOffFor(const void* holder);
  bool accountingOnFor(const void* holder);
  size_t accountingHolders();
  // The monitors are built again: the old holders are forgotten (true when one held it),
  // then accounting that they held off and no new one holds is turned on.
  bool releaseAccountingHolders();
  void accountingAfterRebuild(bool held);
  // The watcher of slot started its daemon again after it ended: a schedd that comes back
  // while its accounting is held off is turned off again.
  void daemonRestarted(int slot);

  // ---- protocol reset (36) ----
  // Queues the reset of machine name to version to each daemon of this host that runs, in
  // the order of slots 0 (central manager), 2 (startd), 1 (schedd), 5, 4.
  void forwardProtocolReset(const string& name, int version);

  // ---- save-log problem (121) ----
  // A daemon of this host could not write into the save-log directory: the first report
  // since the last parameter read mails the administrators and is logged; true then.
  // Later ones are only traced.
  bool disableSavelog(const char* who);
  int savelogProblemFlag() const { return _savelog_problem.load(); }

  // ---- drains of this host's schedd (target 1) and startd (target 4) ----
  // Who holds a daemon drained: the administrator (a control request) or a suspend
  // threshhold (its address). A drain is forwarded (45) and remembered; an
  // administrator's resume is forwarded (46) and forgets the administrator's drain; a
  // holder's resume forgets its drain and is forwarded only when nobody else holds one,
  // so a file system's recovery never undoes an administrator's drain or another file
  // system's. drainFor and resumeFor answer whether the order was sent.
  static constexpr const void* ADMINISTRATOR = nullptr;
  bool drainFor(int target, const void* holder);
  bool resumeFor(int target, const void* holder);
  // Forgets every threshhold's drain (their monitors are rebuilt) and resumes what no
  // one else holds.
  void releaseThreshholdDrains();
  // The holders of a target's drain, and whether the administrator is one.
  size_t drainHolders(int target);
  bool drainHeldByAdministrator(int target);

  // ---- control requests ----
  // The uid's account name when it is one of the configured administrators.
  bool isAdministrator(uid_t uid, std::string& name);
  // The peer is a machine of the configuration in force.
  bool peerIsConfiguredHost(const PeerIdentity* peer);
  // The peer is a daemon of this host (PeerCheck::isOwnHostDaemon).
  bool peerIsOwnHostDaemon(const PeerIdentity* peer);
  // Drain (45) or resume (46) to this host's startd (target 4) or schedd (target 1).
  virtual void sendDrainCommand(int target);
  virtual void sendResumeCommand(int target);
  void sendFlushCommand();
  void sendSuspendCommand();
  void sendDumplogsCommand();
  // Drain class (85), resume class (86) or accounting event (61) with the request, to the
  // local startd when one is supervised here.
  void sendRequestToStartd(int code, const CtlParms& request);
  // Drain class (85) and resume class (86) to the startd (target 4; any other target is
  // traced and nothing is sent); an empty class list (none, or a first name that is empty)
  // is logged and sends nothing.
  void sendDrainClassCommand(int target, const CtlParms& request);
  void sendResumeClassCommand(int target, const CtlParms& request);

  // ---- the active schedds (14 fills the list, 15 answers from it) ----
  // Replaces the list with the machines of list, taking over their references; an empty
  // list leaves the list as it is.
  void setActiveSchedds(SimpleVector<VtMachine*>& list);
  // The public schedds of the list (machine keyword public_schedd), starting one further
  // at each call (rotatePublicSchedds).
  std::vector<std::string> getActivePublicSchedds();
  // The names of every active schedd, in list order.
  std::vector<std::string> getActiveSchedds();
  // One step of the rotation over the list's names with their public flags: index moves
  // on by one (to 0 past the end), then to the first public schedd from there; the names
  // from that one on, round the end. No public schedd: index -1 and nothing.
  static std::vector<std::string> rotatePublicSchedds(const std::vector<std::string>& names,
                                                      const std::vector<bool>& is_public,
                                                      int& index);
  // The resource manager's queue: this system has no resource manager, so the transaction
  // is not sent (logged) and nothing it would change changes. Returns 0.
  int queueResourceManager(OutboundTransAction* tx);
  ScheddHostTimer& scheddHostTimer() { return _schedd_host_timer; }

  // ---- the configuration service (a master whose master file names a database) ----
  // The raw buffers: the six stanza buffers and the two of the global strings.
  static constexpr int RAW_BUFFER_COUNT = static_cast<int>(ConfigBuffers::RAW_COUNT);
  // The master file in force names a configuration database (VantrelDB).
  bool configFromDatabase();
  // Runs the configurator (VantrelConfigurator) with -r -s: it reads the database,
  // registers this host, writes the segment and sends the eight raw buffers, which replace
  // the ones held. 0, or -1 (logged; the buffers held stay).
  int refreshRawBuffers();
  // A copy of the raw buffers held (empty before the first refresh).
  std::vector<std::string> rawBuffers();
  // The configuration listener: a stream listener on this machine's address at the master
  // file's VantrelConfigPort (0: any free port). 0, or -1 after a start failure.
  int startConfigConnectionThread();
  // The port the configuration listener is bound to; -1 when none listens.
  int configListenPort() const;
  // Taken by the statistics service around its comparison and the reconfiguration it
  // starts, so that one change reconfigures once however many requests ask.
  Mutex& configStatsLock() { return _config_stats_lock; }
  // The statistics of the configuration in force, as 13 answers them: the master file's
  // facts and the database's change times, taken before the configurator read the
  // database (a change after that is seen by the next request). False when none are held.
  bool configStats(VtConfigStats& out);
  // The statistics of the sources of master now; false with the reason when the
  // database's change times cannot be read.
  static bool collectConfigStats(const MasterConfig& master, VtConfigStats& out,
                                 std::string& why);
  // The database's change times now, as the statistics' database part.
  static bool databasePartNow(std::string& part, std::string& why);
  void setConfigStats(const VtConfigStats& stats);
  // The configuration database's connection pool (10 to 20 connections) on the data source,
  // set up once: true when it is open (a failure is logged).
  bool openDatabasePool(const std::string& dsn);
  // Decodes what the configurator writes with -r (a count record, then the buffers) into
  // buffers: true, or false with the reason in why.
  static bool decodeRawChannel(const std::string& bytes, std::vector<std::string>& buffers,
                               std::string& why);

  // ---- user processes (the checkpoint programs) ----
  // Lists a running process (a reference is taken for the list).
  void addUserProcess(MasterUserProcess* p);
  // Takes it off the list and releases the list's reference.
  void removeUserProcess(MasterUserProcess* p);
  // The first checkpoint program (type 1) of the step gets SIGINT, marked as over a limit
  // when limit_exceeded is set: true, or false when none runs.
  bool abortCkptProcess(const std::string& step_id, bool limit_exceeded);
  // SIGTERM to every listed process.
  void terminateUserProcesses();
  // The program that runs steps in the configuration in force (STARTER, else STARTD, whose
  // startd then runs them itself) and LOG.
  std::string starterProgram();
  const std::string& logDirectory() const { return _log_dir; }

  const std::string& hostName() const { return _host_name; }
  // The address the listeners are bound to (empty: every address), fixed at the first call
  // after the configuration has been read; a reconfiguration does not move the listeners.
  const std::string& listenAddress();
  const std::string& masterLog() const { return _master_log; }
  const std::string& lastKnownCM() const { return _last_known_cm; }
  // The daemon of a stopped slot: a bounded wait, then SIGKILL to its group; releases it.
  void reapDaemon(DaemonProcess* d);
  int restartsPerHour() const { return _restarts_per_hour; }
  int noDaemons() const { return _no_daemons; }
  int startdDebug() const { return _startd_debug; }
  int shutdownWaitMs() const { return _shutdown_wait_ms; }

 private:
  static void startShutdown(void* self);
  static void sigintShutdownRestart(void* self);
  [[noreturn]] void finalShutdown();
  void readSettings();
  void loadMachines();
  std::vector<std::string> administrators();
  void queueToSlot(int slot, OutboundTransAction* tx);
  void queueSwitch(int slot, int code, int on);

  // The options as given, to be passed again by a recycle.
  std::vector<std::string> _options;
  int _no_daemons = 0;
  int _terminal = 0;
  int _startd_debug = 0;
  int _recycled = 0;
  int _version_option = 0;
  int _reconfig_count = 0;
  bool _log_opened = false;
  bool _startup_errors_given = false;

  Semaphore daemon_list_lock{1, 0, 0};
  DaemonProcess* _daemons[NUM_DAEMONS] = {};
  uint32_t _started_slots = 0;   // slots filled by the last daemon move (daemon_list_lock)
  Semaphore user_process_list_lock{1, 0, 0};
  UiList<MasterUserProcess> _user_processes;
  Semaphore shutting_down_lock{1, 0, 0};
  int _shutting_down = 0;
  int _exit_code = 0;

  RestartTimer _restart_timer;
  int _restart_period_ms = 0;
  int _restarts_per_hour = 0;
  int _publish_obituaries = 1;
  int _obituary_lines = 20;
  int _shutdown_wait_ms = 30000;

  std::string _master_program;
  std::string _master_log;
  std::string _log_dir;
  std::string _host_name;
  std::string _last_known_cm;
  std::string _unix_path;
  std::string _listen_address;
  bool _listen_address_set = false;
  string _debug_flags;

  CentralManagerQueue _negotiator_queue{"negotiator queue", CentralManagerQueue::NEGOTIATOR_STREAM};

  // Central manager role.
  uint32_t _failover_flags = 0;
  int _cm_state = ROLE_NONE;
  int32_t _cm_state_time = 0;
  int _cm_interval = DEFAULT_HEARTBEAT_INTERVAL;
  int _cm_timeout = DEFAULT_HEARTBEAT_INTERVAL * DEFAULT_TIMEOUT_COUNT;
  int _cm_period = 0;
  int _cm_self = 0;
  int _cm_expected = 0;
  int _cm_primary = 0;
  std::vector<RecoveryEntry> _cmr_list;
  CMRTimer _cmr_timer;

  FileSystemIntervalTimer* _fs_timer = nullptr;
  std::atomic<bool> _savelogs_enabled{false};
  std::atomic<int> _savelog_problem{1};
  Mutex _drain_lock;
  std::vector<const void*> _drain_holders[2] VT_GUARDED_BY(_drain_lock);   // schedd, startd
  std::vector<const void*> _accounting_holders VT_GUARDED_BY(_drain_lock);

  // Active schedds, each with a reference; the rotation's index.
  Semaphore _active_schedd_lock{1, 0, 0};
  SimpleVector<VtMachine*> _active_schedds{0, 5};
  int _public_schedd_index = -1;
  ScheddHostTimer _schedd_host_timer;

  // The configuration service.
  InetListenInfo _config_listen;
  bool _config_listening = false;
  Mutex _db_pool_lock;
  bool _db_pool_open VT_GUARDED_BY(_db_pool_lock) = false;
  Mutex _raw_lock;
  std::vector<std::string> _raw_buffers VT_GUARDED_BY(_raw_lock);
  Mutex _config_stats_lock;
  Mutex _stats_record_lock;
  bool _have_config_stats VT_GUARDED_BY(_stats_record_lock) = false;
  VtConfigStats _config_stats VT_GUARDED_BY(_stats_record_lock);

  DatagramListener _dgram_listener{this};
  Mutex _dgram_lock;
  std::map<std::string, DatagramMachineQueue*> _dgram_queues VT_GUARDED_BY(_dgram_lock);
};
