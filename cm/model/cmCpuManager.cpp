/*
 * Keeps a machine's used CPUs as bit sets in _used: one for now, one for each virtual space and
 * one requirement for the step being tried. Because a set bit means used, the decrease calls,
 * which take resources away, set bits and the increase calls clear them. Real changes reach the
 * real set and the spaces from 0 to the range's last, while virtual changes stay inside the
 * current range. The fit tests read the union over that range, so it must be set before they are
 * called.
 */
#include "cm/model/cmCpuManager.h"

#include <algorithm>

#include "log/Printer.h"
#include "model/StepScheduleResult.h"
#include "cm/model/cmMachineAffinity.h"

namespace {
// Both walks over CPU positions end after this many, so a wrapping walk always ends.
constexpr int kMaxPositions = 10002;
}

cmCpuManager::cmCpuManager() {
  _last_released_cpu = -1;
  _used.real().clear_all();
  for (int32_t s = 0; s < _used.spaces()->count(); ++s) _used.space(s).clear_all();
}

cmCpuManager::~cmCpuManager() = default;

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager(); }

// Without an affinity object the answer is false, which puts check_usage on its over-commit path.
bool cmCpuManager::consumableCpus() const {
  return _affinity && _affinity->isConsumableCpusEnabled();
}

// Grows the sets together and never shrinks them. It runs before a usage is merged, so that a
// wider usage has room for its highest CPU.
void cmCpuManager::widenFor(const BitArray& cpus) {
  if (cpus.size() > _used.real().size()) _used.widen(cpus.size());
}

void cmCpuManager::initializeRequirementsOnResources() { _used.requirement().clear_all(); }

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
  if (!u) return;
  const BitArray& c = u->cpuBArray();
  if (c.size() >= _used.requirement().size()) _used.requirement().resize(c.size());
  _used.requirement() |= c;
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
  if (!u) return;
  const BitArray& c = u->cpuBArray();
  if (c.size() >= _used.requirement().size()) _used.requirement().resize(c.size());
  _used.requirement() -= c;
}

void cmCpuManager::decreaseRealResources(CpuUsage* u) {
  if (!u) return;
  const BitArray& c = u->cpuBArray();
  widenFor(c);
  _used.real() |= c;
  _used.forSpacesToLast([&](BitArray& b) { b |= c; });
}

void cmCpuManager::increaseRealResources(CpuUsage* u) {
  if (!u) return;
  const BitArray& c = u->cpuBArray();
  widenFor(c);
  int high = c.last_set();
  // An empty usage has no highest CPU and leaves the earlier value, after which the over-commit
  // walk starts.
  if (high >= 0) _last_released_cpu = high;
  _used.real() -= c;
  _used.forSpacesToLast([&](BitArray& b) { b -= c; });
}

// Space 0 starts from the real set and space k from space k - 1, so spaces have to be filled in
// rising order. A negative k is ignored.
void cmCpuManager::initializeVirtualResources(int32_t k) {
  if (k < 0) return;
  BitArray from = k == 0 ? _used.real() : _used.space(k - 1);
  _used.space(k) = from;
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
  const BitArray r = _used.requirement();
  _used.forCurrentRange([&](BitArray& b) { b |= r; });
}

void cmCpuManager::increaseVirtualResourcesByRequirements() {
  const BitArray r = _used.requirement();
  _used.forCurrentRange([&](BitArray& b) { b -= r; });
}

void cmCpuManager::decreaseRealResourcesByRequirements() {
  const BitArray r = _used.requirement();
  _used.real() |= r;
  _used.forSpacesToLast([&](BitArray& b) { b |= r; });
}

void cmCpuManager::increaseRealResourcesByRequirements() {
  const BitArray r = _used.requirement();
  _used.real() -= r;
  _used.forSpacesToLast([&](BitArray& b) { b -= r; });
}

// Mode 0 looks at what is used over the range, mode 1 counts candidates whether used or not, and
// another mode leaves found at 0.
int32_t cmCpuManager::check_usage(int32_t cpt, int32_t needed, int32_t wanted,
                                  SimpleVector<CpuUsage*>& usages, const BitArray* mask,
                                  int32_t mode, bool build) const {
  dprintfx(D_SCHED_TRACE, "cmCpuManager::check_usage: Entered\n");
  BitArray a = _avail_cpus;
  if (mask) a &= *mask;
  if (a.empty()) {
    dprintfx(D_SCHED_TRACE, "cmCpuManager::check_usage: Exiting(%d)\n", 87);
    return 0;
  }
  const bool consumable = consumableCpus();
  const int ncpu = _avail_cpus.size();
  int32_t found = 0;
  if (mode == 1) {
    found = wanted;
    if (consumable && cpt != 0) found = std::min(wanted, a.ones() / cpt);
  }
  if (mode == 0) {
    BitArray free = _avail_cpus;
    free -= usedInRange();
    if (!consumable && cpt != 0) {
      // Over-commit: free candidates first, then busy ones after the CPU freed last.
      BitArray c = a & free;
      int32_t count = c.ones() / cpt;
      int32_t partial = 0;
      // The walk starts after the CPU freed last and stops on coming back to it. With CPUs 0-5 of
      // 8 busy, 3 freed last and two sets of 2 wanted, c begins as 6-7 (one set), then 4 and 5
      // join and count reaches 2.
      int i = _last_released_cpu + 1;
      for (int pos = 0; pos < kMaxPositions; ++pos, ++i) {
        if (count >= wanted) break;
        if (i >= ncpu) {
          if (_last_released_cpu == -1) break;
          i = 0;
        }
        if (i == _last_released_cpu) break;
        if (a.test(i) && !c.test(i)) {
          c.set(i);
          if (++partial == cpt) {
            ++count;
            partial = 0;
          }
        }
      }
      if (count >= needed) a = c;
    } else if (consumable && cpt != 0) {
      a &= free;
    }
    // Integer division drops a part set: 3 free CPUs at 2 per task make 1. Without consumable CPUs
    // busy ones may be shared, so the count is simply wanted.
    found = (!consumable || cpt == 0) ? wanted : std::min(wanted, a.ones() / cpt);
  }
  if (found >= needed && build) {
    if (cpt == 0) {
      for (int32_t n = 0; n < found; ++n) {
        CpuUsage* u = new CpuUsage(a);
        u->get_ref("cmCpuManager::check_usage");
        usages.insert(u);
      }
    } else {
      BitArray set(ncpu);
      int32_t inset = 0, built = 0;
      int i = 0;
      for (int pos = 0; pos < kMaxPositions && built < wanted; ++pos, ++i) {
        // A consumable CPU goes into one set at most, so the pass ends here; otherwise it wraps
        // and hands the same CPUs out again until wanted sets exist.
        if (i >= ncpu) {
          if (consumable) break;
          i = 0;
        }
        if (!a.test(i)) continue;
        set.set(i);
        if (++inset == cpt) {
          CpuUsage* u = new CpuUsage(set);
          u->get_ref("cmCpuManager::check_usage");
          usages.insert(u);
          set.clear_all();
          inset = 0;
          ++built;
        }
      }
    }
  }
  // With a mask the partial count goes back unrecorded, and no usage was built for it.
  if (found < needed && !mask) {
    StepScheduleResult::storeMachineResult(
        815,
        "This machine cannot not meet the %s request of this step. The number of tasks "
        "meeting the requirement = %d, needed = %d.",
        "RSet/CPU", found, needed);
    found = 0;
  }
  dprintfx(D_SCHED_TRACE, "cmCpuManager::check_usage: Exiting(%d)\n", 288);
  return found;
}

// Fits only when the usage, the requirement and the used set are pairwise disjoint, so a
// requirement that already overlaps the used set fails every usage.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u) const {
  BitArray used = usedInRange();
  const BitArray& r = _used.requirement();
  const BitArray& c = u->cpuBArray();
  bool fits = !used.intersects(r) && !c.intersects(used) && !c.intersects(r);
  if (Printer::enabled(D_AFFINITY)) {
    string t1, t2, t3, t4;
    dprintfx(D_AFFINITY,
             "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s "
             "req_cu_cpus %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)",
             used.to_string(t1).c_str(), (used & r).to_string(t2).c_str(),
             (c & used).to_string(t3).c_str(), (c & r).to_string(t4).c_str());
  }
  return fits;
}
