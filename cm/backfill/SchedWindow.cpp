// A data-staging schedule window.
#include "cm/backfill/SchedWindow.h"

#include <unordered_map>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "sync/Clock.h"

namespace {

// Each step's window; the negotiation thread alone assigns and unassigns.
std::unordered_map<const cmStep*, SchedWindow*>& windows_of_steps() {
  static auto* windows = new std::unordered_map<const cmStep*, SchedWindow*>();
  return *windows;
}

}  // namespace

SchedWindow::SchedWindow() { initSchedWindow(); }

SchedWindow::SchedWindow(cmStep* step) {
  initSchedWindow();
  assignStep(step);
}

// step must not be null here: assignStep tolerates null, but the end is computed from the step.
// With start 1000 and 600 seconds expected to remain, the end is 1600.
SchedWindow::SchedWindow(cmStep* step, long start) {
  initSchedWindow();
  assignStep(step);
  _start = start;
  _end = start + step->expectedWallClockRemaining();
}

SchedWindow::~SchedWindow() {
  unassignStep();
  accumulator(nullptr);
}

// Overwrites the step and solution pointers without releasing them, so it belongs only on a window
// that holds neither. The count starts at 0: whoever creates a window takes the first reference.
void SchedWindow::initSchedWindow() {
  _count = 0;
  _step = nullptr;
  _name = "No Name";
  _start = _end = _creation = Clock::now();
  _solution = nullptr;
}

int SchedWindow::get_ref(const char* label) {
  _lock.p();
  int n = ++_count;
  _lock.v();
  dprintfx(D_REFCOUNT, "+REF(SchedWindow): %p: count incremented to %d, label %s.\n", static_cast<void*>(this), n,
           label ? label : "NULL");
  return n;
}

// The decision to delete rests on n, taken under the lock, so only the call that brings the count
// to 0 destroys the window. A release without a reference gives -1 and is fatal.
int SchedWindow::rel_ref(const char* label) {
  _lock.p();
  int n = --_count;
  _lock.v();
  if (n < 0) VT_FATAL("reference count of a schedule window below zero");
  dprintfx(D_REFCOUNT, "-REF(SchedWindow): %p: count decremented to %d, label %s.\n", static_cast<void*>(this), n,
           label ? label : "NULL");
  if (n == 0) delete this;
  return n;
}

int SchedWindow::display_ref() { return _count; }

int SchedWindow::assignStep(cmStep* step) {
  if (_step) {
    dprintfx(D_ALWAYS, "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this window.\n",
             step ? step->id().c_str() : "", _name.c_str(), _step->id().c_str());
    return 0;
  }
  if (!step) return 0;
  step->get_ref("SchedWindow");
  _step = step;
  _name = step->id();
  windows_of_steps()[step] = this;
  return 1;
}

// The map entry goes only if it still names this window, as a later window of the same step may
// have replaced it. _step is cleared before the release, which may destroy the step.
int SchedWindow::unassignStep() {
  if (!_step) return 0;
  _name = "No Name";
  auto& windows = windows_of_steps();
  auto it = windows.find(_step);
  if (it != windows.end() && it->second == this) windows.erase(it);
  cmStep* step = _step;
  _step = nullptr;
  step->rel_ref("SchedWindow");
  return 1;
}

void SchedWindow::accumulator(Accumulator* solution) {
  if (solution == _solution) return;
  static const char* const holder = "void SchedWindow::accumulator(Accumulator*)";
  // The new reference is taken before the old one is dropped.
  if (solution) solution->get_ref(holder);
  if (_solution) _solution->rel_ref(holder);
  _solution = solution;
}

SchedWindow* SchedWindow::of(const cmStep* step) {
  auto& windows = windows_of_steps();
  auto it = windows.find(step);
  return it == windows.end() ? nullptr : it->second;
}

void SchedWindow::replacePlacedHosts(Step& step, const SimpleVector<string>& names) {
  // The entries the last placement added make way for the new ones, in the same place;
  // what others wrote around them stays.
  SimpleVector<string> list(0, 5);
  list.insert(step.hostList());
  // Example: user1, m1, m2 with from 1 and count 2 gives to = 3, so placing m3 leaves user1, m3.
  // With nothing placed before, or a list now shorter than _placed_from, the names go at the end.
  int from = _placed_count > 0 && _placed_from <= list.size() ? _placed_from : list.size();
  int to = from + _placed_count < list.size() ? from + _placed_count : list.size();
  step.clearHostList();
  for (int i = 0; i < from; ++i) step.addHostList(list[i]);
  for (int i = 0; i < names.size(); ++i) step.addHostList(names[i]);
  for (int i = to; i < list.size(); ++i) step.addHostList(list[i]);
  _placed_from = from;
  _placed_count = names.size();
}
