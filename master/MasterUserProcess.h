// MasterUserProcess: a program the master runs as a job's user (never as root), with its
// standard error collected; MasterUserQndlCheckpointProcess, the checkpoint program of a
// step. The master lists them while they run (Master::addUserProcess).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/Credential.h"
#include "sync/Process.h"
#include "sync/RefCount.h"

class MasterUserProcess : public Process {
 public:
  // Most standard-error text kept.
  static constexpr size_t MAX_STDERR = 64 * 1024;

  // change_user: the child takes the user's identity (a root master); otherwise the master
  // runs as that user already.
  MasterUserProcess(const Credential& user, bool change_user, const std::string& program_name,
                    const std::string& step_id);
  ~MasterUserProcess() override;

  virtual int type() const { return 0; }
  int get_ref(const char* label);
  // Deletes the process at 0; below 0 stops the master.
  int rel_ref(const char* label);
  int display_ref() const { return _refs.value(); }

  // Starts program with args (args[0] first), no shell, standard input and output on
  // /dev/null, standard error to a pipe, a fixed environment. 0 when the program runs,
  // else the errno of the failed start (the child has then been reaped).
  int open(const std::string& program, const std::vector<std::string>& args);
  // After a successful open: collects standard error until the program closes it or has
  // ended, then waits for the end. The wait status.
  int waitForEnd();
  // Appends the standard-error text collected.
  void reportStdErr(std::string& text) const { text += _stderr_text; }

  const std::string& programName() const { return _program_name; }
  const std::string& stepId() const { return _step_id; }
  void setLimitExceeded() { _limit_exceeded = 1; }
  bool limitExceeded() const { return _limit_exceeded.load() != 0; }

 protected:
  int child_main() override;
  // Environment entries the child gets beyond the fixed ones; prepared before the fork.
  virtual void addEnvironment(std::vector<std::string>&) {}

 private:
  Credential _user;
  bool _change_user;
  std::string _program_name;
  std::string _step_id;
  RefCount _refs;
  std::atomic<int> _limit_exceeded{0};

  // Prepared before the fork: the child only uses them.
  std::vector<std::string> _arg_text;
  std::vector<char*> _argv;
  std::vector<std::string> _env_text;
  std::vector<char*> _envp;
  int _err_pipe[2] = {-1, -1};    // standard error: read end in the master
  int _exec_pipe[2] = {-1, -1};   // the errno of a failed start
  std::string _stderr_text;
};

class MasterUserQndlCheckpointProcess : public MasterUserProcess {
 public:
  using MasterUserProcess::MasterUserProcess;
  int type() const override { return 1; }
  // With checkpoint tracing on (D_CKPT in MASTER_DEBUG): the directory of the checkpoint
  // program's log, exported as VT_QNDL_LOG ("<LOG>/ckptlog.<pid of the master>").
  void setLogDirectory(const std::string& dir) { _log_dir = dir; }

 protected:
  void addEnvironment(std::vector<std::string>& env) override;

 private:
  std::string _log_dir;
};
