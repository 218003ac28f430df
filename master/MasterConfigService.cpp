// The master of a database configuration: the configurator's raw buffers and the
// configuration listener. The transactions it serves (13, 79, 224) are in MasterCommands.cpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "config/VtConfigDB.h"
#include "config/VtConfigStats.h"
#include "core/NetRecordStream.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "net/Socket.h"
#include "sync/Clock.h"
#include "sync/Process.h"
#include "sync/ProcessMgr.h"
#include "sync/SemaphoreConfig.h"

namespace {

// The longest run of the configurator for the master, and the most it may write.
constexpr int CONFIGURATOR_WAIT_MS = 300000;
constexpr size_t MAX_CHANNEL_BYTES = 512u << 20;

// The master file in force: the configuration's when one is installed, else read now.
bool master_file(MasterConfig& out) {
  if (const StanzaTrees* trees = VtConfig::current()) {
    out = trees->master();
    return true;
  }
  std::vector<std::string> errors;
  return out.read(MasterConfig::file_path(), errors);
}

// The configurator, its standard output into a pipe and its standard input /dev/null;
// the argument vector is built before the fork, nothing goes through a shell or PATH.
class ConfiguratorProcess : public Process {
 public:
  ConfiguratorProcess(const std::string& path, const std::vector<std::string>& args, int out,
                      int in)
      : Process(path, args), _args(args), _out(out), _in(in) {
    for (std::string& a : _args) _argv.push_back(a.data());
    _argv.push_back(nullptr);
  }
  int child_main() override {
    if (::dup2(_in, 0) < 0 || ::dup2(_out, 1) < 0) return 126;
    ::execv(path().c_str(), _argv.data());
    return 127;
  }

 private:
  std::vector<std::string> _args;
  std::vector<char*> _argv;
  int _out;
  int _in;
};

// Reads fd to its end within the deadline: true, or false with the reason.
bool read_all(int fd, int64_t deadline, std::string& out, std::string& why) {
  char buf[65536];
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      why = "it did not finish writing within " + std::to_string(CONFIGURATOR_WAIT_MS / 1000) +
            " seconds";
      return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      why = std::string("its output cannot be read: ") + strerror(errno);
      return false;
    }
    if (rc == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("its output cannot be read: ") + strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > MAX_CHANNEL_BYTES) {
      why = "it wrote more than " + std::to_string(MAX_CHANNEL_BYTES >> 20) + " MiB";
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool Master::configFromDatabase() {
  MasterConfig m;
  bool read;
  {
    ConfigReadGuard g("bool Master::configFromDatabase()");
    read = master_file(m);
  }
  return read && (m.source_flags() & MasterConfig::SOURCE_DB);
}

bool Master::decodeRawChannel(const std::string& bytes, std::vector<std::string>& buffers,
                              std::string& why) {
  buffers.clear();
  NetRecordStream s(bytes.data(), bytes.size());
  std::vector<datum> read;
  if (!ConfigBuffers::readChannel(s, read, why)) return false;
  for (datum& d : read) {
    buffers.emplace_back(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    datum_free(d);
  }
  return true;
}

int Master::refreshRawBuffers() {
  // The master file as it is now: a reconfiguration takes a changed configurator path.
  MasterConfig m;
  std::vector<std::string> errors;
  if (!m.read(MasterConfig::file_path(), errors)) {
    dprintfx(D_ALWAYS, "%s: the master configuration file %s cannot be read; the configurator "
             "is not run.\n", myName(), MasterConfig::file_path().c_str());
    return -1;
  }
  const std::string& program = m.configurator();
  if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0) {
    dprintfx(D_ALWAYS, "%s: the configurator \"%s\" (VantrelConfigurator) cannot be run: %s.\n",
             myName(), program.c_str(),
             program.empty() || program[0] != '/' ? "it is not an absolute path" : strerror(errno));
    return -1;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    dprintfx(D_ALWAYS, "%s: no pipe for the configurator: %s.\n", myName(), strerror(errno));
    return -1;
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    dprintfx(D_ALWAYS, "%s: /dev/null cannot be opened: %s.\n", myName(), strerror(errno));
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  std::string base = program.substr(program.rfind('/') + 1);
  ConfiguratorProcess p(program, {base, "-r", "-s"}, out[1], in);
  dprintfx(D_ALWAYS, "%s: running %s -r -s.\n", myName(), program.c_str());
  int started = ProcessMgr::instance().fork(&p);
  ::close(out[1]);
  ::close(in);
  if (started < 0) {
    dprintfx(D_ALWAYS, "%s: %s cannot be started.\n", myName(), program.c_str());
    ::close(out[0]);
    return -1;
  }
  std::string bytes, why;
  bool read = read_all(out[0], monotonic_ms() + CONFIGURATOR_WAIT_MS, bytes, why);
  ::close(out[0]);
  int status = 0;
  if (!p.timed_wait(read ? CONFIGURATOR_WAIT_MS : 0, status)) {
    ::kill(p.pid(), SIGKILL);
    status = p.wait();
  }
  if (!read) {
    dprintfx(D_ALWAYS, "%s: %s -r -s failed: %s.\n", myName(), program.c_str(), why.c_str());
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status))
      dprintfx(D_ALWAYS, "%s: %s -r -s ended with status %d; the raw buffers held stay.\n",
               myName(), program.c_str(), WEXITSTATUS(status));
    else
      dprintfx(D_ALWAYS, "%s: %s -r -s ended by signal %d; the raw buffers held stay.\n",
               myName(), program.c_str(), WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
  }
  std::vector<std::string> buffers;
  if (!decodeRawChannel(bytes, buffers, why)) {
    dprintfx(D_ALWAYS, "%s: the raw buffers of %s are refused: %s; the ones held stay.\n",
             myName(), program.c_str(), why.c_str());
    return -1;
  }
  {
    MutexGuard g(_raw_lock);
    _raw_buffers.swap(buffers);
  }
  dprintfx(D_ALWAYS, "%s: %d raw configuration buffers received from %s.\n", myName(),
           RAW_BUFFER_COUNT, program.c_str());
  return 0;
}

std::vector<std::string> Master::rawBuffers() {
  MutexGuard g(_raw_lock);
  return _raw_buffers;
}

int Master::startConfigConnectionThread() {
  MasterConfig m;
  int port = MasterConfig::DEFAULT_CONFIG_PORT;
  {
    ConfigReadGuard g("int Master::startConfigConnectionThread()");
    if (master_file(m)) port = m.config_port();
  }
  _config_listen.set_port(port);
  _config_listen.set_service("MasterConfigService");
  _config_listen.set_address(listenAddress().c_str());
  if (startStreamConnectionThread(&_config_listen) < 0) return -1;
  _config_listening = true;
  dprintfx(D_ALWAYS, "%s: the configuration service listens on port %d%s%s.\n", myName(),
           _config_listen.port(), listenAddress().empty() ? "" : " of ",
           listenAddress().c_str());
  return 0;
}

int Master::configListenPort() const { return _config_listening ? _config_listen.port() : -1; }

bool Master::databasePartNow(std::string& part, std::string& why) {
  VtConfigDBTimes times;
  if (VtConfigDB::getDBTimes(times, &why) < 0) return false;
  // The two numbers as text: compared whole, never parsed back.
  part = std::to_string(times.changed) + " " + std::to_string(times.serial);
  return true;
}

bool Master::collectConfigStats(const MasterConfig& master, VtConfigStats& out, std::string& why) {
  out = VtConfigStats::collect(master);
  std::string part;
  if (!databasePartNow(part, why)) return false;
  out.setDatabasePart(part);
  return true;
}

bool Master::configStats(VtConfigStats& out) {
  MutexGuard g(_stats_record_lock);
  if (!_have_config_stats) return false;
  out = _config_stats;
  return true;
}

void Master::setConfigStats(const VtConfigStats& stats) {
  MutexGuard g(_stats_record_lock);
  _config_stats = stats;
  _have_config_stats = true;
}

bool Master::openDatabasePool(const std::string& dsn) {
  MutexGuard g(_db_pool_lock);
  if (_db_pool_open) return true;
  std::string error;
  if (!VtConfigDB::initDBConnectionPool(dsn, 10, 20, &error)) {
    dprintfx(D_ALWAYS, "%s: the connection pool of the configuration database \"%s\" cannot be "
             "set up: %s\n", myName(), dsn.c_str(), error.c_str());
    return false;
  }
  _db_pool_open = true;
  return true;
}
