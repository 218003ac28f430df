// StepNotifier: the step-notification program run for one ended step of a job that asked
// for notification (vtsubmit -s). It runs the configured program, never one a submission
// names, directly (no shell) with a fixed environment, as the job's owner when the schedd
// runs as root; a thread of its own waits for it, so the step's completion never waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Credential.h"
#include "sync/Process.h"

class SpooledJob;

class StepNotifier : public Process {
 public:
  // Longest run of the program before its process group is killed.
  static constexpr int WAIT_MS = 60000;

  // The program with the job's monitor argument, the step id, its exit status and signal.
  StepNotifier(const std::string& program, const std::string& argument,
               const std::string& step_id, int32_t exit_status, int32_t signal);

  // Takes the owner's identity for the child (as root): 0, or -1 with why in error.
  int setOwner(const std::string& owner, int32_t uid, std::string& error);
  // Starts the child and the thread that waits for it (which deletes this object): 0, or
  // -1 (logged; the caller still owns the object).
  int start();

  int child_main() override;
  const std::string& stepId() const { return _step_id; }

 private:
  static void waitMain(void* self);

  std::string _step_id;
  Credential _credential;
  bool _change_identity = false;
  std::vector<std::string> _arg_text, _env_text;
  std::vector<char*> _argv, _envp;
};

// At a step's end: when the job asked for notification (its monitor program is the
// configured program, the monitor argument "host:port:token"), runs the program for the
// step; a monitor program that is not the configured one is refused and logged. 1 started,
// 0 nothing asked, -1 refused or not started (logged). The job is read during the call
// only; no lock is taken, so it may be called under the schedd's _jobs_lock.
int notifyStepEnd(const std::string& configured_program, const SpooledJob& job,
                  const std::string& step_id, int32_t exit_status, int32_t signal);
