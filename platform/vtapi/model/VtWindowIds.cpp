/*
 * Keeps an adapter's window counters and a two-level map from preempting step to preempted step to
 * windows used. The counters and the map are independent: no method here updates both, so a caller
 * that changes one must see to the other.
 */
#include "model/VtWindowIds.h"

#include <climits>
#include <string>

namespace {
// Callers add in 64 bits first, so a sum beyond INT32_MAX is capped instead of wrapping.
int32_t clamp(int64_t v) { return v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v)); }
}  // namespace

// A negative n counts as 0, so taking windows cannot lower the count.
void VtWindowIds::useWindows(int32_t n) { _used = clamp(int64_t(_used) + (n < 0 ? 0 : n)); }

void VtWindowIds::releaseWindows(int32_t n) { _used = clamp(int64_t(_used) - (n < 0 ? 0 : n)); }

void VtWindowIds::changeFreePreemptedWindowCount(int64_t n) {
  _free_preempted = clamp(int64_t(_free_preempted) + n);
}

int32_t VtWindowIds::getUsingPreemptedWindowCount(const string& preemptor) const {
  auto it = _preempting.find(preemptor.c_str());
  if (it == _preempting.end()) return 0;
  int64_t sum = 0;
  for (const auto& e : it->second) sum += e.second;
  return clamp(sum);
}

int32_t VtWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptor,
                                                           const string& preempted) const {
  auto it = _preempting.find(preemptor.c_str());
  if (it == _preempting.end()) return 0;
  auto e = it->second.find(preempted.c_str());
  return e == it->second.end() ? 0 : e->second;
}

void VtWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptor,
                                                       const string& preempted, int32_t windows) {
  // Zero or less removes the pair, so this method stores positive amounts only.
  if (windows <= 0) {
    removePreemptingWindowElement(preemptor, preempted);
    return;
  }
  _preempting[preemptor.c_str()][preempted.c_str()] = windows;
}

void VtWindowIds::removePreemptingStep(const string& preemptor) { _preempting.erase(preemptor.c_str()); }

void VtWindowIds::removePreemptingWindowElement(const string& preemptor, const string& preempted) {
  auto it = _preempting.find(preemptor.c_str());
  if (it == _preempting.end()) return;
  it->second.erase(preempted.c_str());
  // Drops a preemptor along with its last pair, so no empty inner map stays behind.
  if (it->second.empty()) _preempting.erase(it);
}

void VtWindowIds::transferPreemptingWindowList(const string& preemptor, const string& step,
                                               int32_t windows) {
  removePreemptingWindowElement(preemptor, step);
  auto own = _preempting.find(step.c_str());
  if (own == _preempting.end()) return;
  // Copied because the erase destroys the inner map, and the loop then writes to the outer one.
  std::map<std::string, int32_t> list = own->second;
  _preempting.erase(own);
  int32_t left = windows < 0 ? 0 : windows;
  for (const auto& e : list) {
    if (left == 0) break;
    int32_t n = e.second < left ? e.second : left;
    // Adds to what the preemptor already uses of that step. If the step used 3 windows of C and 4
    // of D and windows is 5, the preemptor gains 3 of C and 2 of D, in key order; the other 2 are
    // forgotten.
    _preempting[preemptor.c_str()][e.first] += n;
    left -= n;
  }
}

string& VtWindowIds::printInfo(string& out) const {
  out += "free preempted window count ";
  out += string(std::to_string(_free_preempted).c_str());
  for (const auto& p : _preempting)
    for (const auto& e : p.second) {
      out += "\n  step ";
      out += string(p.first.c_str());
      out += " uses ";
      out += string(std::to_string(e.second).c_str());
      out += " window(s) of step ";
      out += string(e.first.c_str());
    }
  return out;
}
