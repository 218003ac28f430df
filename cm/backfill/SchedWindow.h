// backfill/SchedWindow.h: a data-staging schedule window, the future slot reserved for a
// step: its start, its expected end and the solution found for the step at its start.
// Reference counted; the window list of DstgSchedHelper holds one reference. A window is
// assigned its step at creation and keeps it until destroyed; the step's window is found
// through SchedWindow::of.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "sync/Semaphore.h"

class Accumulator;
class cmStep;

class SchedWindow {
 public:
  SchedWindow();
  explicit SchedWindow(cmStep* step);
  // start = start; end = start + the step's expected remaining wall clock.
  SchedWindow(cmStep* step, long start);
  SchedWindow(const SchedWindow&) = delete;
  SchedWindow& operator=(const SchedWindow&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Reference count 0, no step, name "No Name", start, end and creation time now, no
  // solution.
  void initSchedWindow();
  // 1: the step (one reference) is the window's; 0 (logged): the window has one already.
  int assignStep(cmStep* step);
  // 1 when a step was assigned: it loses its window and its reference.
  int unassignStep();
  // The solution: a reference on the new one, the old one released.
  void accumulator(Accumulator* solution);
  Accumulator* accumulator() const { return _solution; }

  cmStep* step() const { return _step; }
  const string& name() const { return _name; }
  long start() const { return _start; }
  void start(long t) { _start = t; }
  long end() const { return _end; }
  long creationTime() const { return _creation; }

  // The step's window, or null.
  static SchedWindow* of(const cmStep* step);

 protected:
  virtual ~SchedWindow();

 private:
  Semaphore _lock{1, 0, 0};
  int32_t _count = 0;
  cmStep* _step = nullptr;
  string _name;
  long _start = 0;
  long _end = 0;
  long _creation = 0;
  Accumulator* _solution = nullptr;
};
