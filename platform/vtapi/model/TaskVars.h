// TaskVars: what a task of a step runs: the program, its arguments and its size.
#pragma once

#include <cstdint>

#include "core/string.h"

class Step;

// A view over its step, not a record of its own: every task of a step runs the step's
// program with the step's arguments, so a copy per task could only fall out of step with
// them. It is made where it is read and lives no longer than the step.
class TaskVars {
 public:
  explicit TaskVars(const Step& step);

  const string& executable() const;
  const string& execArgs() const;
  // The executable split at its last "/": the file name and the directory ("" without one).
  const string& execBase() const { return _exec_base; }
  const string& execPath() const { return _exec_path; }
  // The program a task runs in place of the step's (empty: the step's) and its parts.
  const string& taskExecutable() const { return _empty; }
  const string& taskExecArgs() const { return _empty; }
  const string& taskExecBase() const { return _empty; }
  const string& taskExecPath() const { return _empty; }
  // Bytes of the step's executable.
  int64_t execSize() const;

 private:
  const Step& _step;
  string _exec_base;
  string _exec_path;
  string _empty;
};
