// A stand-in for the schedd of the local host: it listens on the schedd's local socket in
// a test's communication directory and answers SubmitJob (docs/wire.md) as the schedd
// does. It records what it was sent and who sent it (the kernel's credentials), and can
// play the step-notification program for a submission made with a monitor argument.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt_test {

class StandInSchedd {
 public:
  struct Submission {
    uid_t uid = static_cast<uid_t>(-1);   // from SO_PEERCRED
    std::string stated_owner;             // the owner the job record names
    int steps = 0;
    std::vector<std::string> step_names;
    std::vector<std::string> environments, initial_dirs;   // per step, as sent
    std::string path, text, monitor_program, monitor_argument, clusters, option;
    int path_mode = -1;                   // permission bits of the file at submission
    int job_number = 0;
  };

  StandInSchedd() = default;
  ~StandInSchedd();
  StandInSchedd(const StandInSchedd&) = delete;
  StandInSchedd& operator=(const StandInSchedd&) = delete;

  // Listens at path. false on failure.
  bool start(const std::string& path);
  void stop();
  // Every later submission is refused with this message (empty: accepted).
  void refuse(const std::string& message);
  const std::string& host() const { return host_; }

  std::vector<Submission> submissions();

  // Connects to the monitor argument's port on the loopback and sends data: what the
  // step-notification program does when a step ends. Returns once the other end has
  // closed the connection (it has read what it wanted), false when it cannot connect.
  static bool notify(const std::string& monitor_argument, const std::string& data);
  // The token of a monitor argument "host:port:token".
  static std::string token_of(const std::string& monitor_argument);

 private:
  void accept_loop();
  void serve(int fd);

  std::string host_ = "standin.host";
  int listen_fd_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Submission> subs_;
  std::string refusal_;
  int next_number_ = 1;
};

}  // namespace vt_test
