// VtNetProcess: the process object of every daemon of the system. It owns the command
// table, serves each accepted connection on a thread of its own (records read in a loop,
// each dispatched by its transaction code), identifies peers through the daemon's
// PeerDirectory, delivers registered signals on a dedicated thread, sets up the log and
// carries the hooks that the daemons override.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "log/LogLimiter.h"
#include "process/CommandTable.h"
#include "process/NetProcess.h"
#include "sync/Mutex.h"

class Machine;
class PeerDirectory;
class PeerIdentity;
class Socket;
class Step;
class VtConfig;
class VtMachine;
class VtMCluster;
class VtStream;
class VtSwitchAdapter;

class VtNetProcess : public NetProcess {
 public:
  // Idle time after which a connection that sends nothing is closed.
  static constexpr int DEFAULT_CONNECTION_TIMEOUT_S = 300;
  // Time a new TCP peer has for its opening credential (at most the idle time): a peer
  // makes it before connecting and sends it at once.
  static constexpr int CREDENTIAL_TIMEOUT_S = 3;
  // TCP connections of one listener still waiting for their credential. They do not count
  // as served connections; a new one past this bound closes the one that has waited
  // longest, so silent connections cannot keep a peer that proves itself out.
  static constexpr int MAX_PENDING_PEERS = 64;
  // Connections one listener serves at once (proven and accepted peers).
  static constexpr int DEFAULT_MAX_CONNECTIONS = 256;
  // Least time between two log lines of one source and cause about refused connections
  // (and connections closed over a bound); the lines held back are counted.
  static constexpr int OVER_LIMIT_LOG_INTERVAL_MS = 10000;
  // How long shutdown waits for the connection threads it has cut.
  static constexpr int SHUTDOWN_WAIT_MS = 5000;

  VtNetProcess();
  ~VtNetProcess() override;

  static VtNetProcess* theVtNetProcess;

  void acceptStreamConnection(InetListenInfo* info) override;
  void acceptUnixConnection(UnixListenInfo* info) override;
  // The stream listener, then the local-socket listener when a path is configured.
  void startThreads() override;
  // Printer and origin set-up, the command line (-f, -d, -c directory, -C directory), the
  // command table and the configuration record. Any other argument fails the start.
  void initialize(int argc, char** argv) override;
  virtual void usage();
  // Whether the peer of a new connection may talk to this process: 1 with peer.machine
  // set (never null), 0 refused (the reason in peer.refusal when the directory gave one).
  // Asks the PeerDirectory; without one every peer is refused. A TCP peer comes here only
  // after its MUNGE credential has been checked.
  virtual int validate(PeerIdentity& peer);
  // Empties the command table; the daemon's initialize then writes its entries.
  virtual void initCommandTable();
  // Program name and message catalog of the printer.
  virtual void init_printer(int flags);
  // Log hooks of the daemon; the defaults give no log file (stderr) and no categories.
  virtual void form_logfilename(string& name) { name.clear(); }
  virtual string* get_debugflags() { return nullptr; }
  virtual int get_max_log_size() { return 0; }
  virtual int get_max_logbuffer_size() { return 0; }
  virtual int get_trunc_on_open() { return 0; }
  // Takes the instance lock (lockInstance), then opens the file form_logfilename names (truncated when get_trunc_on_open is set), limits
  // it to get_max_log_size bytes (the printer keeps one previous log, "<log>.old") and
  // enables the categories of get_debugflags, and applies the log settings
  // (applyLogSettings). A file that cannot be opened fails the start.
  int init_log() override;
  // The communication directory must be set and be a directory of the daemon's uid. In it
  // the lock file "<myName()>.lock" (holding the pid) is locked for the life of the
  // process, so that a second instance of the same configuration stops before it opens or
  // writes anything. 0 (also when already held), or -1 after startFailure.
  int lockInstance();
  // Under the configuration lock: reads the configuration unless one is current, then runs
  // settings. 0, or -1 after startFailure when the configuration cannot be read.
  int readConfiguration(const char* who, const std::function<void()>& settings);
  // The log settings of the configuration in force: the logging buffer
  // (get_max_logbuffer_size), the save-log directory and switch (SAVELOGS,
  // SAVELOGS_ENABLED; SaveLogs). init_log and rereadConfiguration run it; a daemon that
  // rereads its configuration otherwise calls it after the reread.
  void applyLogSettings();
  // A SIGHUP's reread: under the configuration lock the configuration is read anew and
  // settings run, then applyLogSettings. 0, or -1 (logged) when it cannot be read: the one in force stays.
  int rereadConfiguration(const char* who, const std::function<void()>& settings);
  // Logs that keyword, taken at start-up only, changed from in_force to read and that
  // in_force stays until a restart; nothing when they are equal.
  void keptUntilRestart(const char* keyword, const std::string& in_force, const std::string& read);
  // Removes the lock file and gives up the lock; shutdown, exit and the destructor call it.
  void releaseInstanceLock();
  // Releases the instance lock (a failed start leaves no lock file behind), then exits.
  void exit(int status) override;
  virtual int init_cm() { return 0; }
  virtual void init_cm_recovery() {}
  virtual int init_resd() { return 0; }
  virtual void init_params() {}
  virtual void regmgrRecovery(string, int) {}
  virtual int transactionOrigin() { return 0; }
  virtual void cmRecovery(string, int) {}
  virtual int statusUpdateAck(int ack, Step*) { return ack; }
  // Whether the process that started this one is gone: the parent changed since the
  // process began (a master that ended leaves its daemons to another parent). The first
  // time, it is logged and the process stops as on SIGTERM, which it sends itself so that
  // the orderly stop runs on the signal thread.
  virtual bool check_orphan();
  virtual const char* getProcessUidName() { return _uid_name.c_str(); }
  virtual const char* myDCEName() { return myName(); }
  // The communication directory: the one given with -c; when none was given, that of
  // this process's machine (its own COMM, else the local cluster's) at the time of the
  // first call that finds a configuration.
  virtual string& commDirectory();
  virtual void adapterFailure(VtSwitchAdapter*) {}
  virtual void adapterRecovery(VtSwitchAdapter*) {}
  // The daemon's configuration record, made by initialize; null by default. The record
  // stays the daemon's to free.
  virtual VtConfig* allocateConfig() { return nullptr; }
  virtual void set_reconfig_adapters() {}
  virtual int get_reconfig_adapters() { return 0; }
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual int get_dynamic_adapters() { return 0; }
  virtual void clear_dynamic_adapters() {}
  virtual int switchTableIndex() { return 0; }
  virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
  virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
  virtual void startClusterDownThread(VtMCluster*) {}
  virtual void startClusterUpThread(VtMCluster*) {}
  virtual void handleSigquit() {}
  // Defaults: log "Killed by SIGINT\n" / "Killed by SIGTERM\n", shutdown(), exit(0).
  virtual void handleSigint();
  virtual void handleSigterm();
  virtual void handleSighup() {}
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  virtual void handleSigusr2() {}
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}
  virtual int default_timer_interval() { return 60; }
  // A record whose code has no handler: false (the default) skips it and serves the next
  // record; true closes the connection, so that a peer waiting for an answer learns at
  // once that none comes (no answer is written: the daemon cannot know whether the peer
  // reads one, and a stray answer would be read as that of the peer's next record).
  virtual bool closeOnUnknownCode() { return false; }

  // Signal sig is delivered to its handle hook on the process's signal thread, which holds
  // no lock. 0, or -1 for a signal that cannot be registered.
  int registerSignal(int sig);
  // The framework's orderly stop: listeners stopped, their sockets closed, the
  // connections being served cut (their threads given SHUTDOWN_WAIT_MS to end), the
  // instance lock released, the log flushed. The caller then ends the process.
  virtual void shutdown();

  // Stops the signal thread (after a running hook has returned) and the listeners, cuts
  // every connection being served and waits for their threads. A subclass whose handlers,
  // signal hooks or PeerDirectory use its own members calls it first in its destructor;
  // the destructor here calls it too.
  void stopConnections();

  CommandTable& commandTable() { return _commands; }
  void setPeerDirectory(PeerDirectory* d) { _peer_directory = d; }
  PeerDirectory* peerDirectory() const { return _peer_directory; }
  VtConfig* configRecord() const { return _config_record; }
  // The machine record of the host this process runs on (kept, not owned).
  VtMachine* ownMachine() const { return _own_machine; }
  void setOwnMachine(VtMachine* m) { _own_machine = m; }
  const string& extraDirectory() const { return _extra_dir; }
  // -d was given.
  bool debugOption() const { return _debug_option; }
  void setConnectionTimeout(int seconds) { _connection_timeout = seconds; }
  // Takes the peer settings of the configuration in force (the caller holds the
  // configuration lock): MUNGE_SOCKET, MAX_CONNECTIONS, and the machine this process
  // speaks for, own_machine: its name goes into every credential, its first address is
  // where outgoing connections start from.
  void applyPeerSettings(const char* own_machine);
  // Has the configured munged make one credential: 0, or -1 after logging
  // "MUNGE: <reason>".
  int checkMunge();
  // Bound of the connections each listener serves at once (at least 1).
  void setMaxConnections(int n) { _max_connections.store(n > 0 ? n : 1); }
  int maxConnections() const { return _max_connections.load(); }
  // Test hook: the interval of the refused-connection lines.
  void setRefusalLogInterval(int ms) { _refusals.set_interval_ms(ms); }

  // The categories named in text ("D_LOCKING D_STREAM", numbers such as 0x40 allowed);
  // names it does not know are listed in unknown.
  static uint64_t debugFlagsFromText(const char* text, string& unknown);

  // Reads and dispatches the records of one accepted connection until it ends or fails,
  // then gives the peer back to the PeerDirectory. A code is dispatched only to a peer
  // that holds one of the roles its command table entry names.
  void serveConnection(VtStream& stream, PeerIdentity& peer);
  // Reads and dispatches the one transaction record of a datagram (the peer accepted by
  // validate), then gives the peer back to the PeerDirectory. 1 when it succeeded.
  int serveDatagram(VtStream& stream, PeerIdentity& peer);

  // A local peer of this uid speaks for the daemon's machine: the daemon's own uid or root.
  // Any other local uid may only send user commands.
  bool speaksForLocalMachine(uid_t uid) const { return uid == 0 || uid == _daemon_uid; }
  // Test hook: the uid taken as the daemon's own (geteuid() by default).
  void setDaemonUid(uid_t uid) { _daemon_uid = uid; }

 protected:
  // Runs the hook of one delivered signal.
  virtual void dispatchSignal(int sig);

 private:
  struct Connection;
  // Longest wait of the stream listener's poll, so that a stop is seen.
  static constexpr int POLL_SLICE_MS = 500;
  static void connectionMain(void* arg);
  static void* signalMain(void* arg);
  // The stream listener: accepts, reads each peer's opening credential without a thread
  // of its own, and serves only peers whose credential and identity were accepted.
  void acceptStreamLoop(ListenInfo* info);
  void acceptLoop(ListenInfo* info, bool stream);
  void admitStreamPeer(ListenInfo* info, int fd, const struct sockaddr_storage& addr,
                       socklen_t len, const std::string& credential);
  // Logs a refused connection: one line per source, listener and cause in each
  // OVER_LIMIT_LOG_INTERVAL_MS, the others counted (flushRefusals reports them).
  void refusePeer(ListenInfo* info, const PeerIdentity& peer, const char* why);
  void refuseOverLimit(ListenInfo* info, int fd);
  // Logs a refused transaction (line: its text), limited as refusePeer's lines.
  void refuseTransaction(const PeerIdentity& peer, const std::string& line);
  void flushRefusals();
  int connectionsOn(ListenInfo* info);
  // Serves an accepted peer on its own thread; the peer is the connection's from here.
  int startConnection(ListenInfo* info, int fd, bool stream, PeerIdentity* peer);
  void endConnection(Connection* c);
  // Runs the handler of code. unhandled counts the records of the connection that had none:
  // the first is logged always, the others under D_STREAM.
  int dispatch(VtStream& stream, PeerIdentity& peer, int code, int& unhandled);
  void signalLoop();
  void stopSignalThread();
  // Cuts every connection and waits for their threads, at most wait_ms when that is >= 0.
  // 1 when none is left.
  int cutConnections(int wait_ms);

  CommandTable _commands;
  PeerDirectory* _peer_directory = nullptr;
  VtConfig* _config_record = nullptr;
  VtMachine* _own_machine = nullptr;
  string _comm_dir;
  string _extra_dir;
  string _uid_name;
  uid_t _daemon_uid;
  // The parent when the process began, and whether check_orphan has seen it gone.
  pid_t _starting_parent;
  std::atomic<bool> _orphaned{false};
  int _lock_fd = -1;
  string _lock_path;
  int _connection_timeout = DEFAULT_CONNECTION_TIMEOUT_S;
  LogLimiter _refusals{OVER_LIMIT_LOG_INTERVAL_MS};
  // Read by the listener threads, changed by a reconfiguration.
  std::atomic<int> _max_connections{DEFAULT_MAX_CONNECTIONS};

  bool _debug_option = false;

  // Connections being served; the destructor cuts them and waits for their threads.
  Mutex _connections_lock;
  std::condition_variable_any _connections_done;
  UiList<Connection> _connections VT_GUARDED_BY(_connections_lock);

  Mutex _signal_lock;
  sigset_t _registered;
  bool _signal_thread_started = false;
  bool _signal_thread_stop = false;
  pthread_t _signal_thread{};
};
