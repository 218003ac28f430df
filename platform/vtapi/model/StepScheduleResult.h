// StepScheduleResult: why a step was not placed, machine by machine. The scheduler makes
// one result current while it tries a step and names the machine it is trying; the fit
// tests record their refusals into it with storeMachineResult. One result is current per
// thread (the negotiation thread schedules).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/string.h"

class StepScheduleResult {
 public:
  struct MachineResult {
    string machine;
    int64_t code = 0;
    string message;
    int32_t tasks_met = -1;   // tasks the machine can take (-1: not recorded)
  };

  StepScheduleResult() = default;
  StepScheduleResult(const StepScheduleResult&) = delete;
  StepScheduleResult& operator=(const StepScheduleResult&) = delete;

  // The current result of this thread, or null.
  static StepScheduleResult* current();
  // Makes r (or none) the current result of this thread.
  static void setCurrent(StepScheduleResult* r);

  // Names the machine that later records are about.
  void setupMachineScheduleResult(const string& machine) { _machine = machine; }
  const string& currentMachine() const { return _machine; }

  // Records a code and a formatted message for the current machine of the current
  // result; without a current result nothing is recorded.
  static void storeMachineResult(int64_t code, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));
  // Records how many tasks the current machine can take.
  static void storeMachineTasksMet(int32_t tasks);
  // Records a code and message about the step as a whole (no machine named).
  static void storeGlobalScheduleResult(int64_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The same with the message already formatted.
  static void storeGlobalScheduleText(int64_t code, const char* text);

  // vsnprintf for the refusal texts: the same text and result, with a format of only %s, %d
  // and %% written directly, any other through vsnprintf.
  static int vformatText(char* buf, size_t size, const char* fmt, va_list ap);
  // Formats into out the same way, replacing its content and keeping its buffer.
  static void vformatText(string& out, const char* fmt, va_list ap);

  // Records in the order made.
  int count() const { return _count; }
  const MachineResult& result(int i) const { return _results[static_cast<size_t>(i)]; }
  // The latest record about a machine, or null.
  const MachineResult* machineResult(const string& machine) const;
  // Forgets the records; their slots and texts stay for the next ones.
  void clear() { _count = 0; }

 private:
  // The next record's slot, emptied.
  MachineResult& add();

  string _machine;
  std::vector<MachineResult> _results;   // the first _count are the records
  int _count = 0;
};
