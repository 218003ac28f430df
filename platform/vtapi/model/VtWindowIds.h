// VtWindowIds: the window counts of one switch adapter: the windows the adapter has, the
// windows steps use now, the free preempted window count (windows of suspended steps that a
// preempting step may take) and, per preempting step, how many windows it uses from which
// preempted step. No count goes below zero.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/string.h"

class VtWindowIds {
 public:
  // Windows the adapter has (as its startd reports) and windows in use.
  int32_t totalWindows() const { return _total; }
  void setTotalWindows(int32_t n) { _total = n < 0 ? 0 : n; }
  int32_t usedWindows() const { return _used; }
  void useWindows(int32_t n);
  // Gives windows back; the count stops at zero.
  void releaseWindows(int32_t n);

  int32_t freePreemptedWindowCount() const { return _free_preempted; }
  // Changes the free preempted window count by n (either sign); a shrinking count stops
  // at zero.
  void changeFreePreemptedWindowCount(int64_t n);
  // A preempted step starting again takes its windows out of the free preempted count.
  void preemptedStepStart(int32_t windows) { changeFreePreemptedWindowCount(-int64_t(windows)); }

  // Windows of preempted steps that the preempting step uses.
  int32_t getUsingPreemptedWindowCount(const string& preemptor) const;
  // Windows of the preempted step that the preempting step uses.
  int32_t getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& preempted) const;
  // Records that the preempting step uses that many windows of the preempted step (0
  // forgets the pair).
  void setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& preempted,
                                            int32_t windows);
  void removePreemptingStep(const string& preemptor);
  void removePreemptingWindowElement(const string& preemptor, const string& preempted);
  // The step ends while its preemptor uses its windows: the preemptor stops using the
  // step's windows and takes over, up to `windows`, the step's own use of the windows of
  // the steps it preempted; the step's remaining use is forgotten.
  void transferPreemptingWindowList(const string& preemptor, const string& step, int32_t windows);
  // Appends the free preempted count and, one line each, how many windows each preempting
  // step uses of each preempted step; answers out.
  string& printInfo(string& out) const;

 private:
  int32_t _total = 0;
  int32_t _used = 0;
  int32_t _free_preempted = 0;
  std::map<std::string, std::map<std::string, int32_t>> _preempting;
};
