/*
 * Forms the frame of a network daemon: start-up, configuration, instance lock, log, connections,
 * signals and shutdown. The TCP listener polls new peers until their credential is read, the Unix
 * listener takes them directly; both go through validate() to startConnection(), whose thread
 * reads records in serveConnection() and passes them to dispatch(). The list _connections, under
 * its lock, gives the count for the limit per listener and lets shutdown cut and await what is
 * still served. Registered signals end up at one thread, which runs their handlers as ordinary
 * code.
 */
#include "process/VtNetProcess.h"

#include "process/ProcessCommands.h"
#include "process/SaveLogs.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"
#include "log/Printer.h"
#include "log/VersionBanner.h"
#include "net/PeerCredential.h"
#include "net/PeerDirectory.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "net/TransActionCounter.h"
#include "core/VtStream.h"
#include "sync/Clock.h"
#include "sync/Thread.h"


namespace {

// Where a registered signal that reached some other thread is sent on.
std::atomic<int> g_signal_thread_ready{0};
// Valid only once g_signal_thread_ready is 1: signalLoop() stores the thread first and the flag
// after it.
pthread_t g_signal_thread;
// Signals that came while no signal thread was ready; signalLoop() sends them to itself when it
// starts.
volatile sig_atomic_t g_pending[NSIG];

// Runs as a signal handler, so it does no more than pass the signal on or note it. The signal
// thread blocks the signal, so it stays pending there until sigtimedwait takes it.
void forward_signal(int sig) {
  if (g_signal_thread_ready.load())
    pthread_kill(g_signal_thread, sig);
  else if (sig > 0 && sig < NSIG)
    g_pending[sig] = 1;
}

struct DebugName {
  const char* name;
  uint64_t flag;
};

// The words debugFlagsFromText() knows; a flag without a name here can still be given as a number.
const DebugName kDebugNames[] = {
    {"D_ALWAYS", D_ALWAYS},         {"D_ERROR", D_ERROR},
    {"D_THREAD", D_THREAD},         {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},         {"D_ROUTE", D_ROUTE},
    {"D_CONFIG", D_CONFIG},         {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_DUMP", D_DUMP},             {"D_TRANSACTION", D_TRANSACTION},
    {"D_RESERVATION", D_RESERVATION}, {"D_REFCOUNT", D_REFCOUNT}, {"D_CONS", D_CONS},
    {"D_MUSTER", D_MUSTER},
    {"D_FAIRSHARE", D_FAIRSHARE},   {"D_KTVERBOSE", D_KTVERBOSE},
    {"D_TIMER", D_TIMER},           {"D_CKPT", D_CKPT},
};

}  // namespace

VtNetProcess* VtNetProcess::theVtNetProcess = nullptr;

// One accepted connection. It is listed in _connections from before its thread starts until
// endConnection() takes it out, closes the descriptor and frees it together with the peer.
struct VtNetProcess::Connection {
  VtNetProcess* process;
  // The listener whose limit this connection counts against, see connectionsOn().
  ListenInfo* listener;
  int fd;
  bool stream;
  PeerIdentity* peer;   // checked and accepted; owned by the connection
};

// The parent's pid is kept from the start because check_orphan() detects the loss of the parent by
// a changed getppid().
VtNetProcess::VtNetProcess() : _daemon_uid(geteuid()), _starting_parent(getppid()) {
  theVtNetProcess = this;
  sigemptyset(&_registered);
}

// Connection threads use this object, so they are awaited before anything else goes. The global
// pointer is cleared only if no later object has taken it over.
VtNetProcess::~VtNetProcess() {
  stopConnections();
  releaseInstanceLock();
  if (theVtNetProcess == this) theVtNetProcess = nullptr;
}

void VtNetProcess::stopSignalThread() {
  pthread_t sig_thread{};
  {
    MutexGuard g(_signal_lock);
    // A hook running on the signal thread cannot wait for itself.
    if (!_signal_thread_started || pthread_equal(_signal_thread, pthread_self())) return;
    // The flag is set under the lock, but the join happens outside it, since signalLoop() takes
    // the same lock on each turn. The thread sees the flag after at most about a second of
    // waiting, later if a handler is still running.
    _signal_thread_stop = true;
    sig_thread = _signal_thread;
    _signal_thread_started = false;
  }
  // From here on forward_signal() notes signals in g_pending and no longer sends them to a thread
  // that is ending.
  g_signal_thread_ready.store(0);
  pthread_join(sig_thread, nullptr);
}

// The order matters: without the signal thread no handler starts a shutdown of its own meanwhile,
// and without listeners no connection joins the list while it is being emptied. The -1 waits
// without a limit.
void VtNetProcess::stopConnections() {
  stopSignalThread();
  stopListeners();
  cutConnections(-1);
}

// Shuts down each listed socket, which wakes a thread blocked in a read, and waits until the
// threads have taken themselves off the list. Returns 1 when the list is empty and 0 when wait_ms
// has passed first; a negative wait_ms has no limit.
int VtNetProcess::cutConnections(int wait_ms) {
  int64_t start = monotonic_ms();
  MutexGuard g(_connections_lock);
  UiList<Connection>::cursor_t cur = nullptr;
  while (Connection* c = _connections.next(cur)) ::shutdown(c->fd, SHUT_RDWR);
  while (_connections.count > 0) {
    if (wait_ms < 0) {
      // The wait gives up _connections_lock, which endConnection() needs to remove its entry.
      Thread::wait(_connections_done, _connections_lock);
      continue;
    }
    // Counted from the start, so that each ending connection does not renew the time: with 5000 ms
    // allowed and 1200 spent, the next wait is at most 3800.
    int64_t spent = monotonic_ms() - start;
    if (spent >= wait_ms) return 0;
    Thread::timed_wait(_connections_done, _connections_lock, static_cast<int>(wait_ms - spent));
  }
  return 1;
}

void VtNetProcess::init_printer(int flags) {
  set_dprintf_command(myName());
  Printer::catalog("vantrel.cat", myName(), flags);
}

void VtNetProcess::usage() {
  dprintfx(D_ALWAYS, "Usage: %s [-f] [-d] [-v] [-c directory] [-C directory]\n", myName());
}

void VtNetProcess::initialize(int argc, char** argv) {
  NetProcess::initialize(argc, argv);
  init_printer(0);
  TransAction::set_origin(transactionOrigin());
  struct passwd pw, *res = nullptr;
  char buf[1024];
  // Without a passwd entry for the effective uid the name is left as it was; this is no failure.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) _uid_name = pw.pw_name;
  for (int i = 1; i < argc && argv; ++i) {
    const char* a = argv[i];
    if (!a) break;
    // Accepted without any effect here.
    if (strcmp(a, "-f") == 0) continue;
    if (strcmp(a, "-v") == 0) {
      // The version report: the banner and nothing else.
      fputs(versionBanner(myName()).c_str(), stdout);
      fflush(stdout);
      ::exit(0);
    }
    if (strcmp(a, "-d") == 0) {
      _debug_option = true;
      continue;
    }
    // The case of the letter picks the target: -c sets _comm_dir, which commDirectory() prefers to
    // the configuration, and -C sets _extra_dir. The directory is the next argument and is
    // consumed with the option.
    if (strcmp(a, "-c") == 0 || strcmp(a, "-C") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) {
        usage();
        startFailure("%s: option %s needs a directory.\n", myName(), a);
        break;
      }
      (a[1] == 'c' ? _comm_dir : _extra_dir) = argv[++i];
      continue;
    }
    usage();
    startFailure("%s: unknown argument %s.\n", myName(), a);
    break;
  }
  initCommandTable();
  _config_record = allocateConfig();
}

void VtNetProcess::initCommandTable() {
  _commands.clear();
  ProcessCommands::fill(_commands);
}

// Reads the configuration only if none is in force, then runs settings under the same lock, so
// that they see the configuration they belong to. The lock is given back on the failure path too,
// before the failure is reported.
int VtNetProcess::readConfiguration(const char* who, const std::function<void()>& settings) {
  SemaphoreConfig& lock = configuration_lock();
  lock.p(who);
  if (!VtConfig::current()) {
    VtConfig reader;
    if (reader.read() < 0 || !VtConfig::this_cluster) {
      lock.v(who);
      startFailure("%s: the configuration could not be read.\n", myName());
      return -1;
    }
  }
  if (settings) settings();
  lock.v(who);
  return 0;
}

// Reads anew even when a configuration is in force. On failure it returns -1 before settings or
// log settings are touched, so the daemon goes on with the values it had.
int VtNetProcess::rereadConfiguration(const char* who, const std::function<void()>& settings) {
  SemaphoreConfig& lock = configuration_lock();
  lock.p(who);
  VtConfig reader;
  if (reader.read() < 0 || !VtConfig::this_cluster || !VtConfig::current()) {
    lock.v(who);
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one in force "
             "stays.\n", myName());
    return -1;
  }
  if (settings) settings();
  // Still under the lock, because it reads the cluster stanza that another reading could replace.
  applyLogSettings();
  lock.v(who);
  return 0;
}

void VtNetProcess::applyLogSettings() {
  VtCluster* c = VtConfig::this_cluster;
  // Without a cluster stanza the directory is empty and the switch off, so rotated logs stay where
  // they are.
  std::string dir = c ? c->get_string("SAVELOGS", "") : std::string();
  bool on = c && c->get_bool("SAVELOGS_ENABLED", false);
  // Comes before the hook is set, so that the first rotation already finds the directory and the
  // switch.
  SaveLogs::configure(dir, on, ProcessCommands::ownMachineName());
  if (Printer* p = Printer::defPrinter()) {
    p->set_buffer_size(get_max_logbuffer_size());
    p->set_rotated_hook(&SaveLogs::rotated);
  }
  dprintfx(D_CONFIG, "%s: rotated logs %s%s; logging buffer of %d bytes.\n", myName(),
           on && !dir.empty() ? "are saved in " : "are not saved",
           on && !dir.empty() ? dir.c_str() : "", get_max_logbuffer_size());
}

// Changes nothing and only tells the operator: with "A" in force and "B" read, the line names "B"
// as the new value and "A" as the one in use.
void VtNetProcess::keptUntilRestart(const char* keyword, const std::string& in_force,
                                    const std::string& read) {
  if (in_force != read)
    dprintfx(D_ALWAYS, "%s: %s is now \"%s\"; it is taken at start-up only, \"%s\" stays in "
             "use until a restart.\n", myName(), keyword, read.c_str(), in_force.c_str());
}

string& VtNetProcess::commDirectory() {
  const StanzaTrees* trees = VtConfig::current();
  // The directory is settled once: a value from -c or from an earlier call stays, even if the
  // configuration changes later. With no configuration in force the result may be empty, and the
  // next call tries again.
  if (_comm_dir.empty() && trees)
    _comm_dir = trees->comm_directory(trees->local_machine_name()).c_str();
  return _comm_dir;
}

void VtNetProcess::startThreads() {
  startStreamConnectionThread();
  // The TCP listener is started in any case, the Unix one only if the daemon has a path for it.
  const char* path = netprocessUnixPath();
  if (path && *path) startUnixConnectionThread();
}

// Splits the text at blanks, tabs, commas and newlines and joins the flags of its words. For
// "D_ALWAYS,0x10 FOO" the result is D_ALWAYS | 16, and unknown becomes "FOO". A null text gives 0.
uint64_t VtNetProcess::debugFlagsFromText(const char* text, string& unknown) {
  unknown.clear();
  uint64_t flags = 0;
  if (!text) return 0;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n') ++p;
    string word(start, static_cast<int>(p - start));
    bool known = false;
    for (const DebugName& d : kDebugNames) {
      if (word == d.name) {
        flags |= d.flag;
        known = true;
        break;
      }
    }
    if (!known && word[0] >= '0' && word[0] <= '9') {
      char* end = nullptr;
      errno = 0;
      // Base 0 takes decimal, 0x and octal forms, so "010" is 8. The whole word must be a number
      // in range: "12x" or one that overflows counts as unknown.
      unsigned long long v = strtoull(word.c_str(), &end, 0);
      if (errno == 0 && end && *end == '\0') {
        flags |= v;
        known = true;
      }
    }
    if (!known) {
      if (!unknown.empty()) unknown += " ";
      unknown += word;
    }
  }
  return flags;
}

// Takes a write lock on "<directory>/<name>.lock" and keeps the descriptor open as long as the
// daemon runs. Such a lock belongs to the process and is lost as soon as the process closes any
// descriptor of that file, so nothing else in the daemon may open and close it. A second call
// finds _lock_fd set and returns 0.
int VtNetProcess::lockInstance() {
  if (_lock_fd >= 0) return 0;
  char buf[128];
  string dir = commDirectory();
  if (dir.empty()) {
    startFailure("%s: no communication directory is set; give one in the configuration or "
                 "with -c.\n", myName());
    return -1;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    startFailure("%s: the communication directory %s cannot be used: %s.\n", myName(),
                 dir.c_str(), strerror_r(errno, buf, sizeof buf));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    startFailure("%s: the communication directory %s is not a directory.\n", myName(),
                 dir.c_str());
    return -1;
  }
  // The owner of a directory can remove or rename the files in it, so the lock is taken only in a
  // directory of the daemon's own uid.
  if (st.st_uid != geteuid()) {
    startFailure("%s: the communication directory %s belongs to uid %d, not to this "
                 "daemon's uid %d.\n", myName(), dir.c_str(), static_cast<int>(st.st_uid),
                 static_cast<int>(geteuid()));
    return -1;
  }
  string path = dir + "/" + myName() + ".lock";
  // A file removed by a stopping instance between our open and our lock is no lock: try
  // again on the file the name now gives.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Opened without O_TRUNC, since the file may hold the pid of a running instance. O_NOFOLLOW
    // makes the open fail if the name is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      startFailure("%s: cannot open the lock file %s: %s.\n", myName(), path.c_str(),
                   strerror_r(errno, buf, sizeof buf));
      return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once with EAGAIN or EACCES.
    if (fcntl(fd, F_SETLK, &fl) != 0) {
      // Kept because the query for the holder and the close below may change errno.
      int err = errno;
      struct flock who {};
      who.l_type = F_WRLCK;
      who.l_whence = SEEK_SET;
      // F_GETLK names a process in the way of the lock, or answers F_UNLCK if there is none any
      // more; that case becomes pid 0 and leads to another attempt.
      int pid = (fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) ? who.l_pid : 0;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) {
        if (pid == 0) continue;   // the holder has just let go
        startFailure("%s: another instance is running (pid %d); it holds the lock file %s.\n",
                     myName(), pid, path.c_str());
      } else {
        startFailure("%s: cannot lock %s: %s.\n", myName(), path.c_str(),
                     strerror_r(err, buf, sizeof buf));
      }
      return -1;
    }
    struct stat held, named;
    // The lock counts only if the name still leads to the file that was locked. Inode and device
    // are compared together, because an inode number is unique only within one file system.
    if (fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // The file is emptied first, so that a shorter pid leaves no digits of a longer one behind. A
    // failure here is only logged, because the lock excludes other instances and the text does
    // not.
    if (ftruncate(fd, 0) != 0 || ::write(fd, text, n) != n)
      dprintfx(D_ALWAYS, "%s: cannot write the pid into %s: %s.\n", myName(), path.c_str(),
               strerror_r(errno, buf, sizeof buf));
    _lock_fd = fd;
    _lock_path = path;
    return 0;
  }
  startFailure("%s: the lock file %s keeps changing; another instance may be starting.\n",
               myName(), path.c_str());
  return -1;
}

void VtNetProcess::releaseInstanceLock() {
  // Makes a repeated call harmless: on a stop by signal both shutdown() and exit() come here.
  if (_lock_fd < 0) return;
  // Removed while still locked: a new instance then makes a file of its own.
  ::unlink(_lock_path.c_str());
  ::close(_lock_fd);
  _lock_fd = -1;
  _lock_path.clear();
}

void VtNetProcess::exit(int status) {
  // The system would drop the lock at the end of the process anyway, but the file would stay
  // behind.
  releaseInstanceLock();
  NetProcess::exit(status);
}

int VtNetProcess::init_log() {
  // Comes before anything touches the log, so that a second instance cannot empty or write the log
  // of the running one.
  if (lockInstance() < 0) return -1;
  Printer* p = Printer::defPrinter();
  if (!p) return 0;
  if (string* f = get_debugflags()) {
    // Unknown words cost only a log line; the flags that were recognised are still set.
    string unknown;
    p->set_flags(debugFlagsFromText(f->c_str(), unknown));
    if (!unknown.empty())
      dprintfx(D_ALWAYS, "%s: unknown debug categories ignored: %s\n", myName(), unknown.c_str());
  }
  applyLogSettings();
  string name;
  form_logfilename(name);
  if (name.empty()) return 0;
  if (get_trunc_on_open()) {
    // Empties the log by opening and closing it before the printer opens it. A failure is passed
    // over here, as set_log_file() opens the same name next.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  if (p->set_log_file(name.c_str()) < 0) {
    char buf[128];
    startFailure("%s: cannot open the log file %s: %s.\n", myName(), name.c_str(),
                 strerror_r(errno, buf, sizeof buf));
    return -1;
  }
  p->set_max_size(get_max_log_size());
  return 0;
}

// ---- peer settings

void VtNetProcess::applyPeerSettings(const char* own_machine) {
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = trees ? trees->local_cluster() : nullptr;
  std::string sock;
  if (cluster) {
    sock = cluster->get_string("MUNGE_SOCKET", "");
    // Without a cluster stanza the limit in force is left alone.
    setMaxConnections(cluster->get_int("MAX_CONNECTIONS"));
  }
  std::string name = own_machine ? own_machine : "";
  PeerCredential::configure(sock, name);
  VtConfig* stanza = (trees && !name.empty()) ? trees->find(name, VT_MACHINE_STANZA) : nullptr;
  // A machine given by its own address (several machines on one host) sends from it.
  std::string own = stanza ? stanza->own_address() : std::string();
  // Null, not an empty text, stands for no fixed source address. This is the case without a
  // machine name, without a stanza or when the stanza gives no address of its own.
  const char* source = own.empty() ? nullptr : own.c_str();
  Socket::setOutboundSource(source);
  dprintfx(D_CONFIG, "%s: speaks for machine %s; MUNGE socket %s; at most %d connections "
           "per listener; outgoing connections from %s.\n",
           myName(), name.empty() ? "(none)" : name.c_str(),
           sock.empty() ? "(the system's)" : sock.c_str(), _max_connections.load(),
           source ? source : "(any address)");
}

// Makes a credential only to see whether the service answers, and then drops it.
int VtNetProcess::checkMunge() {
  std::string cred, err;
  if (PeerCredential::make(PeerCredential::socketPath(), PeerCredential::machineName(), cred,
                           err) < 0) {
    dprintfx(D_ALWAYS, "MUNGE: %s\n", err.c_str());
    return -1;
  }
  return 0;
}

// ---- listeners and connections

namespace {

// A TCP connection whose opening record is still being read.
struct PendingPeer {
  // Closed by the listener or handed to admitStreamPeer(); deleting a PendingPeer does not close
  // it.
  int fd;
  struct sockaddr_storage addr;
  socklen_t len;
  // In monotonic_ms() time, so that a change of the wall clock neither shortens nor extends it.
  int64_t deadline;
  PeerCredential::Reader reader;
};

// The listener's waiting peers; closed when the listener ends, also by cancellation.
struct PendingPeers {
  std::vector<PendingPeer*> peers;
  // Closes and frees what is still listed, so a peer already dealt with must have left the list
  // before this can run.
  ~PendingPeers() {
    for (PendingPeer* p : peers) {
      ::close(p->fd);
      delete p;
    }
  }
};

}  // namespace

void VtNetProcess::acceptStreamConnection(InetListenInfo* info) { acceptStreamLoop(info); }

void VtNetProcess::acceptUnixConnection(UnixListenInfo* info) { acceptLoop(info, false); }

// Counts only connections that have a Connection entry; TCP peers still waiting for their
// credential are not included.
int VtNetProcess::connectionsOn(ListenInfo* info) {
  MutexGuard g(_connections_lock);
  int n = 0;
  UiList<Connection>::cursor_t cur = nullptr;
  while (Connection* c = _connections.next(cur))
    if (c->listener == info) ++n;
  return n;
}

namespace {

// Keys of the refusal lines: a kind, then its fields (source, listener, cause), apart by a
// separator that log_escaped never leaves in a text.
const char kKeySep = '\x1f';
enum RefusalKind : char { CONNECTION = 'C', OVER_LIMIT = 'O', TRANSACTION = 'T' };

// A kind 'C' with the fields a, b and c gives "C", a, b and c joined by the separator;
// key_fields() takes such a key apart again.
std::string refusal_key(RefusalKind kind, std::initializer_list<const char*> fields) {
  std::string k(1, static_cast<char>(kind));
  for (const char* f : fields) {
    k += kKeySep;
    k += f;
  }
  return k;
}

// The kind before the first separator is left out and an empty field is kept, so the number of
// fields shows whether a key has the form its kind requires.
std::vector<std::string> key_fields(const std::string& key) {
  std::vector<std::string> out;
  size_t at = key.find(kKeySep);
  while (at != std::string::npos) {
    size_t next = key.find(kKeySep, at + 1);
    out.push_back(key.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  return out;
}

}  // namespace

void VtNetProcess::refuseOverLimit(ListenInfo* info, int fd) {
  ::close(fd);
  // admit() sets this to the refusals kept back earlier under the same key; the current one is
  // added in the message, so 4 held give 5.
  int held = 0;
  // The key names only the listener, so peers from different sources share one line.
  if (!_refusals.admit(refusal_key(OVER_LIMIT, {info->identity().c_str()}), monotonic_ms(),
                       held))
    return;
  dprintfx(D_ALWAYS,
           "%s: %d connection(s) on %s closed at once: %d connections are being served "
           "(MAX_CONNECTIONS).\n",
           myName(), held + 1, info->identity().c_str(), _max_connections.load());
}

void VtNetProcess::refuseTransaction(const PeerIdentity& peer, const std::string& line) {
  int held = 0;
  // The line is part of the key: the same peer gets a separate line for another transaction code.
  // The connection is not touched here; the caller decides about it.
  if (!_refusals.admit(refusal_key(TRANSACTION, {peer.describe(), line.c_str()}),
                       monotonic_ms(), held))
    return;
  if (held > 0)
    dprintfx(D_ALWAYS, "%s: %s (and %d more in the last %d seconds).\n", myName(), line.c_str(),
             held, static_cast<int>(_refusals.interval_ms() / 1000));
  else
    dprintfx(D_ALWAYS, "%s: %s.\n", myName(), line.c_str());
}

// Reports the refusals that were held back and not yet told by a later line. Both listener loops
// call it: the TCP one on each turn, the Unix one after each accepted connection.
void VtNetProcess::flushRefusals() {
  int seconds = static_cast<int>(_refusals.interval_ms() / 1000);
  _refusals.flush(monotonic_ms(), [&](const std::string& key, int held) {
    std::vector<std::string> f = key_fields(key);
    char kind = key.empty() ? 0 : key[0];
    // The field count is checked before f is indexed; a key of any other form falls to the general
    // line at the end.
    if (kind == OVER_LIMIT && f.size() == 1) {
      dprintfx(D_ALWAYS,
               "%s: %d connection(s) on %s closed at once in the last %d seconds: %d "
               "connections are being served (MAX_CONNECTIONS).\n",
               myName(), held, f[0].c_str(), seconds, _max_connections.load());
    } else if (kind == CONNECTION && f.size() == 3) {
      dprintfx(D_ALWAYS, "%s: %d more connection(s) from %s on %s refused in the last %d "
               "seconds: %s.\n", myName(), held, f[0].c_str(), f[1].c_str(), seconds,
               f[2].c_str());
    } else if (kind == TRANSACTION && f.size() == 2) {
      dprintfx(D_ALWAYS, "%s: %d more time(s) in the last %d seconds: %s.\n", myName(), held,
               seconds, f[1].c_str());
    } else {
      dprintfx(D_ALWAYS, "%s: %d more connection(s) or transaction(s) from other sources "
               "refused in the last %d seconds.\n", myName(), held, seconds);
    }
  });
}

// Takes over fd and peer whatever the result: on failure both are released here and the caller
// must not touch them again. The peer must have passed validate(), which also ensures that there
// is a peer directory.
int VtNetProcess::startConnection(ListenInfo* info, int fd, bool stream, PeerIdentity* peer) {
  Connection* c = new (std::nothrow) Connection{this, info, fd, stream, peer};
  if (!c) {
    _peer_directory->releasePeer(*peer);
    delete peer;
    ::close(fd);
    return -1;
  }
  {
    // Listed before the thread exists, so that the limit counts it, cutConnections() finds it and
    // the thread can take it off the list however early it ends.
    MutexGuard g(_connections_lock);
    try {
      _connections.insert_last(c);
    } catch (const std::bad_alloc&) {
      _peer_directory->releasePeer(*peer);
      delete peer;
      ::close(fd);
      delete c;
      return -1;
    }
  }
  if (Thread::start(Thread::default_attrs, &VtNetProcess::connectionMain, c, 0,
                    "VtNetProcess connection") < 0) {
    dprintfx(D_ALWAYS, "%s: no thread for a connection on %s; it is closed.\n", myName(),
             info->identity().c_str());
    // endConnection() frees the peer but does not return it to the directory. Normally
    // serveConnection() does that, which never ran here.
    _peer_directory->releasePeer(*peer);
    endConnection(c);
    return -1;
  }
  return 0;
}

// Only logs; closing the socket and freeing the peer stay with the caller.
void VtNetProcess::refusePeer(ListenInfo* info, const PeerIdentity& peer, const char* why) {
  // A peer can repeat its refusal at will: one line per source and cause in an interval.
  int held = 0;
  // Escaped before it enters the key as well as the log, since the reason may carry text from
  // outside and must not contain the key separator.
  std::string text = log_escaped(why);
  if (!_refusals.admit(
          refusal_key(CONNECTION, {peer.describe(), info->identity().c_str(), text.c_str()}),
          monotonic_ms(), held))
    return;
  if (held > 0)
    dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s (and %d more in the last %d "
             "seconds).\n", myName(), peer.describe(),
             info->identity().c_str(), text.c_str(), held,
             static_cast<int>(_refusals.interval_ms() / 1000));
  else
    dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: %s.\n", myName(),
             peer.describe(), info->identity().c_str(), text.c_str());
}

// Owns fd from here on: each refusal closes it, and otherwise startConnection() takes it over.
void VtNetProcess::admitStreamPeer(ListenInfo* info, int fd, const struct sockaddr_storage& addr,
                                   socklen_t len, const std::string& credential) {
  // Tested again although the accept loop did so, because other peers may have become connections
  // while this one's credential was being read.
  if (connectionsOn(info) >= _max_connections) {
    refuseOverLimit(info, fd);
    return;
  }
  PeerIdentity* peer = new (std::nothrow) PeerIdentity;
  if (!peer) {
    ::close(fd);
    return;
  }
  peer->setStreamPeer(reinterpret_cast<const struct sockaddr*>(&addr), len);
  peer->listener = info;
  PeerCredential::Identity who;
  std::string err;
  if (PeerCredential::check(PeerCredential::socketPath(), credential, who, err) < 0) {
    // An error with this prefix gets a line of its own, besides the refusal line that is limited
    // per source and cause.
    if (err.rfind("MUNGE:", 0) == 0) dprintfx(D_ALWAYS, "%s: %s\n", myName(), err.c_str());
    refusePeer(info, *peer, err.c_str());
    delete peer;
    ::close(fd);
    return;
  }
  peer->setCredential(who);
  // A refused peer can simply be deleted, because validate() leaves nothing held in the directory
  // when it returns 0.
  if (!validate(*peer)) {
    refusePeer(info, *peer, peer->refusal.empty() ? "not a known peer" : peer->refusal.c_str());
    delete peer;
    ::close(fd);
    return;
  }
  // Served on a thread of its own from here, with blocking reads bounded by the idle time.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  startConnection(info, fd, true, peer);
}

// Serves the listening socket and the peers whose credential is incomplete with a single poll, so
// a slow or silent peer delays nobody else. Only a peer with a complete credential goes on to
// admitStreamPeer(); the others cost a socket and a small record.
void VtNetProcess::acceptStreamLoop(ListenInfo* info) {
  Socket* sock = info->socket();
  PendingPeers waiting;
  std::vector<PendingPeer*>& pending = waiting.peers;
  // Accepts run until the backlog is empty, so they must not block.
  if (sock && sock->fd() >= 0) fcntl(sock->fd(), F_SETFL, fcntl(sock->fd(), F_GETFL) | O_NONBLOCK);
  while (sock && info->state() == ListenInfo::LISTEN_RUNNING) {
    int lfd = sock->fd();
    if (lfd < 0) break;
    // Entry 0 is the listening socket and entry i + 1 belongs to pending[i]. The pairing holds
    // because pending is not changed until all the results have been read.
    std::vector<struct pollfd> fds(1 + pending.size());
    fds[0] = {lfd, POLLIN, 0};
    int64_t now = monotonic_ms();
    int64_t wait = POLL_SLICE_MS;
    for (size_t i = 0; i < pending.size(); ++i) {
      fds[i + 1] = {pending[i]->fd, POLLIN, 0};
      // The nearest deadline shortens the wait: with 40 ms left for one peer, poll returns after
      // at most 40. The slice bounds how late a changed listener state is noticed.
      if (pending[i]->deadline - now < wait) wait = pending[i]->deadline - now;
    }
    // A deadline already passed must give 0, since poll takes a negative time as no limit.
    if (wait < 0) wait = 0;
    // The only place where the listener thread may be cancelled.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // After EINTR the turn goes on: the revents are not used, as n is not above 0, but deadlines
    // are still checked.
    if (n < 0 && errno != EINTR) {
      char buf[128];
      dprintfx(D_ALWAYS, "%s: poll on %s failed: %s; the listener ends.\n", myName(),
               info->identity().c_str(), strerror_r(errno, buf, sizeof buf));
      break;
    }
    if (info->state() != ListenInfo::LISTEN_RUNNING) break;
    // Opening records of the waiting peers.
    now = monotonic_ms();
    std::vector<PendingPeer*> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      PendingPeer* p = pending[i];
      PeerCredential::Reader::Result r = PeerCredential::Reader::MORE;
      if (n > 0 && fds[i + 1].revents) r = p->reader.readFrom(p->fd);
      // The read comes first, so a credential that becomes complete on the very turn its time runs
      // out is still taken.
      if (r == PeerCredential::Reader::MORE && now >= p->deadline) {
        PeerIdentity peer;
        peer.setStreamPeer(reinterpret_cast<struct sockaddr*>(&p->addr), p->len);
        refusePeer(info, peer, "no credential within the time allowed");
        ::close(p->fd);
        delete p;
        continue;
      }
      if (r == PeerCredential::Reader::MORE) {
        still.push_back(p);
        continue;
      }
      if (r == PeerCredential::Reader::FAILED) {
        PeerIdentity peer;
        peer.setStreamPeer(reinterpret_cast<struct sockaddr*>(&p->addr), p->len);
        // A probe that connects and closes without a byte is traced only.
        if (p->reader.closedSilently())
          dprintfx(D_STREAM, "%s: Connection from %s on %s closed before it sent anything.\n",
                   myName(), peer.describe(), info->identity().c_str());
        else
          refusePeer(info, peer, p->reader.error().c_str());
        ::close(p->fd);
      } else {
        // The descriptor now belongs to admitStreamPeer(); only the PendingPeer is deleted below.
        admitStreamPeer(info, p->fd, p->addr, p->len, p->reader.credential());
      }
      delete p;
    }
    // Until this swap pending still points to deleted peers. Cancellation must stay disabled up to
    // here, or the destructor of PendingPeers would close and free them a second time.
    pending.swap(still);
    flushRefusals();
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // New connections: each costs only its socket until its credential has been checked.
    for (;;) {
      struct sockaddr_storage addr;
      socklen_t len = sizeof addr;
      int fd = ::accept4(lfd, reinterpret_cast<struct sockaddr*>(&addr), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // The interrupted call is repeated; for ECONNABORTED the peer gave up before it was
        // accepted, and the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Without descriptors or memory the connection stays in the backlog and poll would
          // report it again at once. The pause of 100 ms keeps the loop from spinning.
          struct timespec ts = {0, 100 * 1000000L};
          nanosleep(&ts, nullptr);
          break;
        }
        if (info->state() == ListenInfo::LISTEN_RUNNING) {
          char buf[128];
          dprintfx(D_ALWAYS, "%s: accept on %s failed: %s; the listener ends.\n", myName(),
                   info->identity().c_str(), strerror_r(errno, buf, sizeof buf));
        }
        // Ends the outer loop as well, which runs only while sock is set.
        sock = nullptr;
        break;
      }
      if (connectionsOn(info) >= _max_connections) {
        refuseOverLimit(info, fd);
        continue;
      }
      // New peers are appended and the loop above keeps their order, so the front is the one that
      // came first.
      if (static_cast<int>(pending.size()) >= MAX_PENDING_PEERS) {
        // The peer that has waited longest for its credential makes room.
        PendingPeer* oldest = pending.front();
        pending.erase(pending.begin());
        PeerIdentity peer;
        peer.setStreamPeer(reinterpret_cast<struct sockaddr*>(&oldest->addr), oldest->len);
        refusePeer(info, peer, "no credential before newer connections needed its place");
        ::close(oldest->fd);
        delete oldest;
      }
      PendingPeer* p = new (std::nothrow) PendingPeer;
      if (!p) {
        ::close(fd);
        continue;
      }
      p->fd = fd;
      p->addr = addr;
      p->len = len;
      // The shorter of the two limits applies; a _connection_timeout of 0 or less is not
      // considered here.
      int limit_s = _connection_timeout > 0 && _connection_timeout < CREDENTIAL_TIMEOUT_S
                        ? _connection_timeout
                        : CREDENTIAL_TIMEOUT_S;
      p->deadline = monotonic_ms() + limit_s * 1000LL;
      pending.push_back(p);
    }
  }
}

// Accepts and validates on the listener's own thread without a credential record;
// acceptUnixConnection() uses it with stream false.
void VtNetProcess::acceptLoop(ListenInfo* info, bool stream) {
  Socket* sock = info->socket();
  while (sock && info->state() == ListenInfo::LISTEN_RUNNING) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    // The only place where the listener thread may be cancelled.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    int fd = sock->accept(addr, len);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (fd < 0) {
      // When the listener is being stopped, a failed accept is expected and ends the loop without
      // a message.
      if (info->state() == ListenInfo::LISTEN_RUNNING) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: accept on %s failed: %s; the listener ends.\n", myName(),
                 info->identity().c_str(), strerror_r(errno, buf, sizeof buf));
      }
      break;
    }
    flushRefusals();
    if (connectionsOn(info) >= _max_connections) {
      refuseOverLimit(info, fd);
      continue;
    }
    PeerIdentity* peer = new (std::nothrow) PeerIdentity;
    if (!peer) {
      ::close(fd);
      continue;
    }
    // A local peer is known by the uid its socket gives. If that uid does not speak for this
    // machine, the peer is marked user_only, and serveConnection() then lets only user commands
    // through.
    if (stream)
      peer->setStreamPeer(reinterpret_cast<struct sockaddr*>(&addr), len);
    else if (peer->setLocalPeer(fd) == 0)
      peer->set_user_only(!speaksForLocalMachine(peer->uid()));
    peer->listener = info;
    if (!validate(*peer)) {
      refusePeer(info, *peer, peer->refusal.empty() ? "not a known peer" : peer->refusal.c_str());
      delete peer;
      ::close(fd);
      continue;
    }
    startConnection(info, fd, stream, peer);
  }
}

// Unlisting, closing and freeing happen under one lock. cutConnections() shuts descriptors down
// under the same lock, so it cannot hit a number that was closed and given to another file.
void VtNetProcess::endConnection(Connection* c) {
  MutexGuard g(_connections_lock);
  _connections.delete_elem(c);
  ::close(c->fd);   // after leaving the list: the destructor shuts down only listed ones
  delete c->peer;
  delete c;
  _connections_done.notify_all();
}

void VtNetProcess::connectionMain(void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  VtNetProcess* self = c->process;
  try {
    Socket::setTimeout(c->fd, self->_connection_timeout);
    VtStream stream(c->fd, false);
    self->serveConnection(stream, *c->peer);
  } catch (abi::__forced_unwind&) {
    // Cancellation unwinds the thread through this exception. It must be thrown on, since glibc
    // aborts the process if it is swallowed, as the general handler below would do.
    self->endConnection(c);
    throw;
  } catch (const std::exception& e) {
    dprintfx(D_ALWAYS, "%s: connection ended by an error: %s.\n", self->myName(), e.what());
  } catch (...) {
    dprintfx(D_ALWAYS, "%s: connection ended by an exception.\n", self->myName());
  }
  Thread::loseControl();
  // Must be the last use of self: once the list is empty, a waiting destructor may go on and the
  // object may be gone.
  self->endConnection(c);
}

// Returns 1 with the peer held in the directory, so the caller owes a releasePeer(), or 0 with
// nothing left to release. An exception during identification counts as a refusal.
int VtNetProcess::validate(PeerIdentity& peer) {
  if (!_peer_directory) return 0;
  int ok = 0;
  try {
    ok = _peer_directory->identifyPeer(peer);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ok = 0;
  }
  // A peer identified without a machine is refused too, and what identification took is given back
  // first.
  if (ok && !peer.machine) {
    _peer_directory->releasePeer(peer);
    ok = 0;
  }
  return ok ? 1 : 0;
}

// Handles the records of one connection in turn until the peer closes, a header cannot be read, a
// code is not permitted or dispatch() returns 0. The directory is used without a test at the end,
// because only validated peers get here.
void VtNetProcess::serveConnection(VtStream& stream, PeerIdentity& peer) {
  const char* where = peer.listener ? peer.listener->identity().c_str() : "a connection";
  if (peer.counter) peer.counter->incrData(TransActionCounter::TOTAL_CONNECTIONS);
  Thread* me = Thread::current();
  if (me) me->set_peer(peer.machine);
  int unhandled = 0;
  for (;;) {
    stream.decode();
    if (!stream.skiprecord()) break;
    TransActionHeader h;
    if (!h.route(stream)) break;   // the peer closed, or a record too short for a header
    // Set from each record's header before its handler runs, so the handler sees the values of the
    // record it is serving.
    stream.set_route_flag(h.route_word);
    stream.set_peer_version(h.version);
    stream.set_peer_origin(h.origin);
    if (_peer_directory) _peer_directory->peerVersion(peer, h.version);
    if (peer.user_only() && !_commands.is_user_command(h.code())) {
      // Such a peer may send only the codes the daemon marked as user commands: any other
      // record is refused, and its connection closed.
      refuseTransaction(peer, "Transaction code " + std::to_string(h.code()) +
                                  " from local uid " + std::to_string(peer.uid()) +
                                  " refused: only uid " + std::to_string(_daemon_uid) +
                                  " or root may send it; it is not a user command");
      break;
    }
    if (!dispatch(stream, peer, h.code(), unhandled)) break;
  }
  // dispatch() has passed the first such record to the limited log; with 3 skipped records the
  // total of 3 is told here.
  if (unhandled > 1)
    dprintfx(D_ALWAYS, "%s: %d records without a handler were skipped on the connection "
             "from %s.\n", myName(), unhandled, peer.describe());
  dprintfx(D_STREAM, "%s: Connection from %s on %s ended.\n", myName(), peer.describe(), where);
  // Cleared before the release, so that the thread does not keep pointing to a machine it no
  // longer holds.
  if (me) me->set_peer(nullptr);
  _peer_directory->releasePeer(peer);
}

// Handles exactly one record with the same header steps as serveConnection(). The peer is returned
// to the directory on both paths; the result is that of dispatch(), or 0 if there was no record.
int VtNetProcess::serveDatagram(VtStream& stream, PeerIdentity& peer) {
  Thread* me = Thread::current();
  if (me) me->set_peer(peer.machine);
  int rc = 0;
  int unhandled = 0;
  TransActionHeader h;
  stream.decode();
  if (stream.skiprecord() && h.route(stream)) {
    stream.set_route_flag(h.route_word);
    stream.set_peer_version(h.version);
    stream.set_peer_origin(h.origin);
    if (_peer_directory) _peer_directory->peerVersion(peer, h.version);
    rc = dispatch(stream, peer, h.code(), unhandled);
  } else {
    dprintfx(D_ALWAYS, "%s: a datagram from %s holds no transaction record.\n", myName(),
             peer.describe());
  }
  if (me) me->set_peer(nullptr);
  if (_peer_directory) _peer_directory->releasePeer(peer);
  return rc;
}

// Finds the handler of a code, checks the peer's roles and runs it. A result of 0 tells
// serveConnection() to close the connection, anything else to read on. An unknown code counts in
// unhandled and is skipped, unless the daemon closes on unknown codes.
int VtNetProcess::dispatch(VtStream& stream, PeerIdentity& peer, int code, int& unhandled) {
  CommandHandler fn = _commands.handler(code);
  if (!fn && closeOnUnknownCode()) {
    refuseTransaction(peer, "Transaction code " + std::to_string(code) + " from " +
                                peer.describe() + " is not known here; the connection is closed");
    return 0;
  }
  if (!fn) {
    // A peer that sends garbage must not fill the log: one line per connection, and those
    // limited per source and code.
    if (++unhandled == 1)
      refuseTransaction(peer, "Transaction code " + std::to_string(code) + " from " +
                                  peer.describe() + " has no handler; record skipped");
    else
      dprintfx(D_STREAM, "%s: Transaction code %d from %s has no handler; record skipped.\n",
               myName(), code, peer.describe());
    return 1;
  }
  uint32_t needs = _commands.roles(code);
  bool refused = !peer.hasRole(needs);
  if (refused) {
    refuseTransaction(peer, std::string("Transaction ") + _commands.name(code) + " (" +
                                std::to_string(code) + ") from " + peer.describe() +
                                " refused: it needs the role " + peer_role_names(needs).c_str() +
                                ", the peer holds " + peer_role_names(peer.roles).c_str());
    // The refusal handler takes the place of the real one and can send a failure answer; its
    // result then decides whether the connection goes on.
    fn = _commands.refusal(code);
    // Without a failure answer the peer learns of the refusal by the closed connection.
    if (!fn) return 0;
  }
  // Stays 0 if the handler throws, so a connection whose record was perhaps only half read or
  // answered is closed.
  int rc = 0;
  try {
    rc = fn(stream, peer.machine, &peer);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s failed: out of memory.\n", myName(),
             _commands.name(code), code, peer.describe());
  } catch (const std::exception& e) {
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s failed: %s.\n", myName(),
             _commands.name(code), code, peer.describe(), e.what());
  } catch (...) {
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s failed with an exception.\n", myName(),
             _commands.name(code), code, peer.describe());
  }
  Thread::loseControl();
  // A refusal has already been passed to the log, so only a failure of the real handler is told
  // here.
  if (!rc && !refused)
    dprintfx(D_ALWAYS, "%s: Transaction %s (%d) from %s failed; the connection is closed.\n",
             myName(), _commands.name(code), code, peer.describe());
  return rc;
}

// ---- signals

int VtNetProcess::registerSignal(int sig) {
  // SIGKILL and SIGSTOP cannot be caught, and the others report a fault of the running thread
  // itself, so handing them to another thread makes no sense.
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || sig == SIGSEGV ||
      sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT)
    return -1;
  MutexGuard g(_signal_lock);
  sigaddset(&_registered, sig);
  noteSignalChanged(sig);
  // Blocked here, so inherited by every thread started from now on; a thread that was
  // started earlier runs the forwarding handler, which sends the signal on.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  struct sigaction sa {};
  sa.sa_handler = &forward_signal;
  // No other signal interrupts the forwarding handler; SA_RESTART lets many interrupted system
  // calls of that thread continue.
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
  // The first registration starts the thread; later ones only add to _registered, which the loop
  // reads again.
  if (!_signal_thread_started) {
    _signal_thread_stop = false;
    // pthread_create returns its error and does not set errno, hence strerror_r on rc. The new
    // thread cannot read _registered before this function gives up _signal_lock.
    int rc = pthread_create(&_signal_thread, nullptr, &VtNetProcess::signalMain, this);
    if (rc != 0) {
      char buf[128];
      startFailure("%s: cannot start the signal thread: %s.\n", myName(),
                   strerror_r(rc, buf, sizeof buf));
      return -1;
    }
    _signal_thread_started = true;
  }
  return 0;
}

void* VtNetProcess::signalMain(void* arg) {
  static_cast<VtNetProcess*>(arg)->signalLoop();
  return nullptr;
}

void VtNetProcess::signalLoop() {
  sigset_t all;
  // Blocked signals stay pending for sigtimedwait and do not run a handler on this thread. The
  // five fault signals stay open, as they must take effect where the fault happens.
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  sigdelset(&all, SIGBUS);
  sigdelset(&all, SIGFPE);
  sigdelset(&all, SIGILL);
  sigdelset(&all, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Thread self;
  Thread::adopt(&self);
  g_signal_thread = pthread_self();
  g_signal_thread_ready.store(1);
  // Runs after the ready flag is set, so later signals are sent on directly. Each noted signal
  // becomes pending here and is taken by the loop below; several of one kind count as one.
  for (int s = 1; s < NSIG; ++s) {
    if (g_pending[s]) {
      g_pending[s] = 0;
      pthread_kill(pthread_self(), s);
    }
  }
  for (;;) {
    sigset_t wait_for;
    {
      MutexGuard g(_signal_lock);
      if (_signal_thread_stop) break;
      // A copy, so that the lock is free during the wait and registerSignal() can add to the set.
      wait_for = _registered;
    }
    // The set is read again every second, so that later registrations take effect.
    struct timespec ts = {1, 0};
    int sig = sigtimedwait(&wait_for, nullptr, &ts);
    // The wait ended by its time limit or an interruption; the stop flag and the set are read
    // again.
    if (sig <= 0) continue;
    // A signal that came during start-up is handled once the start-up hooks have returned:
    // a stop must not tear down what start-up is still building.
    awaitStartUp();
    {
      MutexGuard g(_signal_lock);
      // A stop may have been requested during the wait; the signal just taken is then dropped.
      if (_signal_thread_stop) break;
    }
    try {
      dispatchSignal(sig);
    } catch (...) {
      dprintfx(D_ALWAYS, "%s: the handler of signal %d ended by an exception.\n", myName(), sig);
    }
  }
  // The Thread object lives on this stack, so it must be withdrawn before the function returns.
  Thread::adopt(nullptr);
}

// Called on the signal thread and not from a signal handler, so the handlers may take locks, log
// and wait.
void VtNetProcess::dispatchSignal(int sig) {
  switch (sig) {
    case SIGINT: handleSigint(); break;
    case SIGTERM: handleSigterm(); break;
    case SIGHUP: handleSighup(); break;
    case SIGQUIT: handleSigquit(); break;
    case SIGTSTP: handleSigtstp(); break;
    case SIGUSR1: handleSigusr1(); break;
    case SIGUSR2: handleSigusr2(); break;
    case SIGCONT: handleSigcont(); break;
    case SIGPIPE: handleSigpipe(); break;
    default:
      dprintfx(D_ALWAYS, "%s: signal %d has no handler.\n", myName(), sig);
      break;
  }
}

// When the parent ends, the process gets another one and getppid() changes. The stop takes the
// usual path through SIGTERM; the exchange lets only the first caller send it, while later calls
// still return true.
bool VtNetProcess::check_orphan() {
  pid_t parent = getppid();
  if (parent == _starting_parent) return false;
  if (!_orphaned.exchange(true)) {
    dprintfx(D_ALWAYS, "%s: the process that started it (pid %d) is gone; stopping.\n", myName(),
             static_cast<int>(_starting_parent));
    ::kill(getpid(), SIGTERM);
  }
  return true;
}

// Runs on the signal thread, which therefore never waits for itself: stopSignalThread() returns at
// once there.
void VtNetProcess::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
  exit(0);
}

void VtNetProcess::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
  exit(0);
}

// Stops the listeners first, so that no connection is added while the open ones are cut. The wait
// is bounded, so a handler that hangs cannot hold up the end of the process for good.
void VtNetProcess::shutdown() {
  dprintfx(D_ALWAYS, "%s: shutting down.\n", myName());
  stopListeners();
  // Handlers must not go on while the process ends under them.
  if (!cutConnections(SHUTDOWN_WAIT_MS))
    dprintfx(D_ALWAYS, "%s: connections still being served at shutdown.\n", myName());
  // Comes after the connections, so a new instance cannot normally start while handlers of this
  // one are still at work; after a timeout some may be.
  releaseInstanceLock();
  // Last, so that the lines written during the shutdown are flushed as well.
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
}
