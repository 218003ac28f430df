// Helpers of the multi-process tests: free loopback ports, child daemons with bounded waits,
// and polling for a state with a bound; temporary directories come from VtTestSupport.h,
// the test program's one munged (PrivateMunged::shared) from PrivateMunged.h.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"

namespace vt_test {

// Polls pred every 10 ms until it holds or the bound has passed; daemons get a longer bound
// than the unit tests' default. TempDir is the one of VtTestSupport.h.
inline bool poll_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return eventually(pred, static_cast<int>(bound.count()), 10);
}

// Writes text to path (created or truncated); returns false on failure.
bool write_file(const std::string& path, const std::string& text);
// Whole file as text; empty when it cannot be read.
std::string read_file(const std::string& path);
// Number of times needle occurs in the file.
int count_in_file(const std::string& path, const std::string& needle);

// A port number this process holds until it ends: no other test picks it, and a daemon
// started on it binds and listens (its sockets use SO_REUSEADDR).
int free_port();
// Connects to 127.0.0.1:port; returns the descriptor or -1.
int connect_loopback(int port);
// Connects to 127.0.0.1:port from the loopback address `from` (127.0.0.2, ...), the way a
// daemon of a machine on that address does; the descriptor or -1.
int connect_loopback_from(const std::string& from, int port);
// Connects to a local stream socket; returns the descriptor or -1.
int connect_unix(const std::string& path);

// The effective user's name; empty when it has none.
std::string me();
// The jobs' owner: the test's own user, or nobody when the test runs as root.
uid_t owner_uid();
// Starts argv[0] with argv and exactly the environment env ("NAME=value"), as owner_uid()
// when the test runs as root, in the directory cwd when given; stdout and stderr go to
// out_path. The pid, or -1.
pid_t start_as_owner(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path, const std::string& cwd = "");

// The directories of a cluster's work directory top: comm, spool and log for the daemons,
// jobs writable by every user; top and comm are passable, so that the jobs' owner reaches
// the schedd's socket. True when all are made.
bool make_cluster_dirs(const std::string& top);

// A child process with its own process group. The destructor kills what is still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program with args; env entries ("NAME=value") are added to the inherited ones.
  // stdout and stderr go to out_path; it runs in the directory cwd when given. Returns false
  // when fork or exec failed.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& out_path,
             const std::string& cwd = "");
  pid_t pid() const { return pid_; }
  bool running();
  bool signal(int sig);
  // Waits for the exit with a bound; true when it ended. status() is the wait status.
  bool wait_exit(std::chrono::milliseconds bound);
  int status() const { return status_; }
  void kill_now();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vt_test
