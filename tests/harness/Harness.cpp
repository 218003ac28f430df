#include "tests/harness/Harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vt_test {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_in_file(const std::string& path, const std::string& needle) {
  std::string text = read_file(path);
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

namespace {

// A TCP socket bound to port on every address with SO_REUSEADDR and never listening: it
// holds the port number for this process, so a plain bind elsewhere (another test's pick)
// fails, while a daemon that binds with SO_REUSEADDR, as every daemon here does, still can
// and listens on it. -1 when anything else holds the port.
int reserve(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The plain bind first: it fails while any socket, reservation or listener, holds the port.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool free_now = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  int on = 1;
  if (!free_now || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Ports below the kernel's ephemeral range (32768 and up): the port of an outgoing
// connection of another test can never take one. The reservation stays open until the
// process ends, so tests running side by side never share a port.
int free_port() {
  static std::mutex lock;
  static std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()) ^
                          static_cast<uint32_t>(getpid()));
  static std::set<int> given;
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < 1000; ++i) {
    int port = 10000 + static_cast<int>(rng() % 22000);
    if (given.count(port) || reserve(port) < 0) continue;
    given.insert(port);
    return port;
  }
  return -1;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback_from(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Child::~Child() { kill_now(); }

bool Child::start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& out_path,
                  const std::string& cwd) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool Child::running() {
  if (pid_ < 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

bool Child::signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

bool Child::wait_exit(std::chrono::milliseconds bound) {
  return poll_until([this] { return !running(); }, bound);
}

void Child::kill_now() {
  if (pid_ <= 0 || reaped_) return;
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) status_ = st;
  }
  reaped_ = true;
}

std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

bool make_cluster_dirs(const std::string& top) {
  if (chmod(top.c_str(), 0711) != 0) return false;
  for (const char* d : {"comm", "spool", "log", "jobs"})
    if (mkdir((top + "/" + d).c_str(), 0700) != 0) return false;
  return chmod((top + "/comm").c_str(), 0711) == 0 && chmod((top + "/jobs").c_str(), 0777) == 0;
}

uid_t owner_uid() { return geteuid() == 0 ? 65534 : geteuid(); }

pid_t start_as_owner(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path, const std::string& cwd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& x : env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  uid_t uid = owner_uid();
  struct passwd* pw = getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : getegid();
  bool change = geteuid() == 0;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls: the test has threads.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
    if (change && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(121);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(123);
    execve(args[0], args.data(), envp.data());
    _exit(122);
  }
  return pid;
}

}  // namespace vt_test
