#include "model/StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
thread_local StepScheduleResult* current_result = nullptr;
}

StepScheduleResult* StepScheduleResult::current() { return current_result; }

void StepScheduleResult::setCurrent(StepScheduleResult* r) { current_result = r; }

namespace {
string format(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) vsnprintf(buf.data(), buf.size(), fmt, ap2);
  va_end(ap2);
  return string(buf.data());
}
}  // namespace

StepScheduleResult::MachineResult& StepScheduleResult::add() {
  if (static_cast<size_t>(_count) == _results.size()) _results.emplace_back();
  MachineResult& m = _results[static_cast<size_t>(_count++)];
  m.machine.clear();
  m.code = 0;
  m.message.clear();
  m.tasks_met = -1;
  return m;
}

void StepScheduleResult::storeMachineResult(int64_t code, const char* fmt, ...) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  MachineResult& m = r->add();
  m.machine = r->_machine;
  m.code = code;
  m.message = format(fmt, ap);
  va_end(ap);
}

void StepScheduleResult::storeGlobalScheduleResult(int64_t code, const char* fmt, ...) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  va_list ap;
  va_start(ap, fmt);
  MachineResult& m = r->add();
  m.code = code;
  m.message = format(fmt, ap);
  va_end(ap);
}

void StepScheduleResult::storeMachineTasksMet(int32_t tasks) {
  StepScheduleResult* r = current_result;
  if (!r) return;
  MachineResult& m = r->add();
  m.machine = r->_machine;
  m.tasks_met = tasks;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(
    const string& machine) const {
  for (int i = _count - 1; i >= 0; --i)
    if (_results[static_cast<size_t>(i)].machine == machine) return &_results[static_cast<size_t>(i)];
  return nullptr;
}
