// A munged of the test's own: its key, socket, pid, log and seed files in a temporary
// directory, run in the foreground as a child that is stopped when the object goes (and
// ends with the program, even a killed one). PrivateMunged::shared() starts one on first use
// for the whole test program and stops it at the program's end.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"

namespace vt_test {

class PrivateMunged {
 public:
  PrivateMunged() = default;
  ~PrivateMunged() { stop(); }
  PrivateMunged(const PrivateMunged&) = delete;
  PrivateMunged& operator=(const PrivateMunged&) = delete;

  // Starts the daemon; false with the reason in why().
  bool start() {
    if (running_) return true;
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt_munge.XXXXXX";
    if (!mkdtemp(templ.data())) return fail("cannot make a temporary directory");
    dir_ = templ;
    // Searchable by everyone: a test may make credentials as another user.
    chmod(dir_.c_str(), 0755);
    if (!write_key()) return fail("cannot write the key file");
    std::string munged = program("munged");
    if (munged.empty()) return fail("munged is not installed (scripts/setup installs it)");
    std::vector<std::string> args = {munged,
                                     "--foreground",
                                     "--socket=" + socket(),
                                     "--key-file=" + file("munge.key"),
                                     "--pid-file=" + file("munged.pid"),
                                     "--log-file=" + file("munged.log"),
                                     "--seed-file=" + file("munged.seed"),
                                     "--num-threads=4",
                                     "--force"};
    // A child of this program that ends with it, even when the program is killed.
    pid_ = launch(args);
    if (pid_ < 0) return fail("cannot start munged");
    struct stat st;
    if (!eventually([&] { return stat(socket().c_str(), &st) == 0 || !alive(); }, 10000, 10) ||
        !alive())
      return fail("munged does not serve: " + read(file("munged.log")));
    running_ = true;
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!eventually([&] { return !alive(); }, 10000, 10)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
    if (!dir_.empty()) nftw(dir_.c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    dir_.clear();
    running_ = false;
  }

  bool running() const { return running_; }
  const std::string& why() const { return why_; }
  std::string socket() const { return file("munge.sock"); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // One daemon for the whole test program; check running() (and why()) after the call.
  static PrivateMunged& shared() {
    static PrivateMunged m;
    if (!m.running_) m.start();
    return m;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    stop();
    return false;
  }

  bool write_key() {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::vector<char> key(1024);
    if (!rnd.read(key.data(), key.size())) return false;
    int fd = ::open(file("munge.key").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ::close(fd);
    return ok;
  }

 public:
  // A program found on PATH or in the system directories; empty when there is none.
  static std::string find_program(const std::string& name) { return program(name); }

 private:
  static std::string program(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find(':', at);
      if (end == std::string::npos) end = path.size();
      std::string candidate = path.substr(at, end - at) + "/" + name;
      if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return std::string();
  }

  // Starts a program as a child that is sent SIGTERM when this thread ends; its pid or -1.
  static pid_t launch(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);   // the parent ended before the call
      int nul = ::open("/dev/null", O_RDWR);
      if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // The child runs; one that has ended is reaped.
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_ || (r < 0 && errno == ECHILD)) pid_ = -1;
    return false;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
  }

  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::string why_;
  bool running_ = false;
};

}   // namespace vt_test
