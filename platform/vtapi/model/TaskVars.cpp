/*
 * Splits the step's executable path once, at construction, and reads everything else from the step
 * on each call.
 */
#include "model/TaskVars.h"

#include <string>

#include "model/Step.h"

TaskVars::TaskVars(const Step& step) : _step(step) {
  std::string exe = step.stepVars().executable().c_str();
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    _exec_base = exe.c_str();
  } else {
    _exec_base = exe.substr(slash + 1).c_str();
    // "/bin/ls" gives "/bin"; for "/ls" the slash is at 0, and length 1 keeps "/".
    _exec_path = exe.substr(0, slash == 0 ? 1 : slash).c_str();
  }
}

const string& TaskVars::executable() const { return _step.stepVars().executable(); }

const string& TaskVars::execArgs() const { return _step.stepVars().arguments(); }

int64_t TaskVars::execSize() const { return _step.execSize(); }
