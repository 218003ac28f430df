// Helpers of the multi-process tests: temporary directories, free loopback ports, child
// daemons with bounded waits, and polling for a state with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vt_test {

// Polls pred every few milliseconds until it holds or the bound has passed.
bool poll_until(const std::function<bool()>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

// A private directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text to path (created or truncated); returns false on failure.
bool write_file(const std::string& path, const std::string& text);
// Whole file as text; empty when it cannot be read.
std::string read_file(const std::string& path);
// Number of times needle occurs in the file.
int count_in_file(const std::string& path, const std::string& needle);

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
int free_port();
// Connects to 127.0.0.1:port; returns the descriptor or -1.
int connect_loopback(int port);
// Connects to a local stream socket; returns the descriptor or -1.
int connect_unix(const std::string& path);

// A child process with its own process group. The destructor kills what is still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program with args; env entries ("NAME=value") are added to the inherited ones.
  // stdout and stderr go to out_path. Returns false when fork or exec failed.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& out_path);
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
