// Reusable partitions: the check of one step against one, the reuse weights the idle steps
// give them, the choice of one for a step, and their components released and taken again
// in the virtual spaces around a dispatch pass.
#include "cm/ketra/cmKtReusable.h"

#include <algorithm>

#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "sync/Semaphore.h"

namespace {

constexpr const char* kCheck = "check_ketra_reusable_partition";
constexpr const char* kSchedule = "schedule_ketra_by_reusable_partition";
constexpr int32_t kKetraJob = 4;

// Rounds up to the next listed size: 33 becomes 64, and 16 or less becomes 16. Values above 256
// come back unchanged, so the caller rounds those to whole BPs itself.
int32_t round_small(int32_t n) {
  for (int32_t s : {16, 32, 64, 128, 256})
    if (n <= s) return s;
  return n;
}

}  // namespace

// Returns 0 if the step can use the partition and -1 if not, changing neither. Size is looked at
// first, then shape, then an explicit partition name, and the first one present decides alone. A
// match must be exact: a partition larger than needed is refused too. Free components are not
// considered here; kt_schedule_by_reusable_partition tests those separately.
int kt_check_reusable_partition(cmKtMachine& m, cmStep* step, cmKtPartition* p, int32_t clusterMin) {
  const char* pid = p->id().c_str();
  if (!p->isReusable()) {
    dprintfx(D_NEGOTIATE, "KT: %s: partition \"%s\" is not reusable\n", kCheck, pid);
    return -1;
  }
  const StepVars& sv = step->stepVars();
  const int32_t conn = sv.kt_connection();
  // KT_PREFER_TORUS is a preference, so it accepts a partition of either connection; any other
  // request must equal the partition's own.
  if (conn != KT_PREFER_TORUS && conn != p->connection) {
    dprintfx(D_NEGOTIATE, "KT: %s: partition \"%s\" conn %s different from req conn %s\n", kCheck, pid,
             enum_to_string(p->connection), enum_to_string(static_cast<kt_connection_t>(conn)));
    return -1;
  }
  if (p->isOnDrain(step)) return -1;
  const int32_t perBP = m.cnodesPerBP();
  if (sv.kt_size() >= 1) {
    const int32_t req = sv.kt_size();
    // The raised value selects the rounding. With both minimums at 32, a request of 20 is raised
    // to 32 and stays 32. With 512 c-nodes per BP, a request of 600 becomes 1024.
    const int32_t raised = std::max({clusterMin, m.minPartitionSize, req});
    // Above the small sizes the request itself, not the raised value, is rounded to whole BPs.
    int32_t size = raised <= 256 ? round_small(raised) : (perBP > 0 ? (req + perBP - 1) / perBP * perBP : req);
    // Integer division gives 0 for sizes below one BP, such as 256 / 512, so small requests pass
    // the machine limit and skip the shape lookup below.
    const int32_t bps = perBP > 0 ? size / perBP : 0;
    if (bps > m.bpCount()) {
      dprintfx(D_NEGOTIATE,
               "KT: %s: step %s requests more c-nodes than this machine physically contains (step req %d, kt has "
               "%d)\n",
               kCheck, step->id().c_str(), raised, m.bpCount() * perBP);
      return -1;
    }
    // Not every BP count need form a box, so the size becomes that of the first shape listed for
    // it. If 5 BPs were served by a shape of 6, the size compared would be 6 x perBP. The bound is
    // tested before the lookup, and a count without shapes keeps its rounded size.
    if (bps >= 1 && bps < static_cast<int32_t>(m.sizeToShapes.size()) && !m.shapesFor(bps).empty())
      size = static_cast<int32_t>(m.shapesFor(bps)[0].volume()) * perBP;
    dprintfx(D_CONFIG, "KT: %s: req_size=%d; actual_size=%d c-nodes\n", kCheck, req, size);
    if (size != p->size) {
      dprintfx(D_CONFIG, "KT: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", kCheck, size, pid, p->size);
      return -1;
    }
  } else if (sv.kt_shape()[0] >= 1) {
    const Size3D want(sv.kt_shape()[0], sv.kt_shape()[1], sv.kt_shape()[2]);
    const bool rotate = (sv.flags() & StepVars::KT_ROTATE) != 0;
    std::vector<Size3D> shapes;
    // Without rotation the requested shape is the sole candidate, so 1x2x1 does not match a 2x1x1
    // partition. If no valid rotation is added, the list stays empty and the step is refused.
    if (rotate) m.addValidRotationsOf(want, shapes);
    else shapes.push_back(want);
    dprintfx(D_CONFIG, "KT: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", kCheck, want.x, want.y,
             want.z, rotate ? "T" : "F", pid, p->shape.x, p->shape.y, p->shape.z);
    bool fits = false;
    for (const Size3D& s : shapes) {
      if (s == p->shape) {
        fits = true;
        break;
      }
      dprintfx(D_CONFIG, "KT: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", kCheck, s.x, s.y, s.z,
               p->shape.x, p->shape.y, p->shape.z);
    }
    if (!fits) {
      dprintfx(D_CONFIG, "KT: %s: no shape fits partition shape.\n", kCheck);
      return -1;
    }
  } else if (sv.kt_partition().length() > 0) {
    dprintfx(D_CONFIG, "KT: %s: can't use reusable: step requests partition \"%s\" explicitly\n", kCheck,
             sv.kt_partition().c_str());
    return -1;
  } else {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
             "int Hard::check_ketra_reusable_partition(cmStep*, cmKtPartition*)", step->id().c_str());
    return -1;
  }
  dprintfx(D_NEGOTIATE, "KT: %s: step %s can use partition %s.\n", kCheck, step->id().c_str(), pid);
  return 0;
}

// Idle steps, in list order, each claim the first unclaimed partition they can use. Partitions
// claimed by earlier steps end with higher weights, and unclaimed ones keep 2.
void kt_preschedule_reusable_partitions(cmKtPartitionManager& table, const std::vector<cmStep*>& idleSteps,
                                        int32_t clusterMin) {
  const char* who = "void Hard::preschedule_ketra_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
  cmKtMachine* m = table.machine();
  if (m == nullptr) return;
  std::vector<cmKtPartition*> reusable;
  {
    // The read lock covers just the gathering of the list. It is released before any step lock or
    // the machine lock is taken, so these are not nested inside it.
    SemaphoreGuard g(who, table.lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
    table.getReusablePartitions(reusable);
  }
  dprintfx(D_CONFIG, "KT: Reusable partition count = %d\n", static_cast<int>(reusable.size()));
  if (reusable.empty()) return;
  // 2 also serves as the mark for "unclaimed" in the loop below. Without this reset, a weight left
  // from an earlier pass would make a partition look taken.
  for (cmKtPartition* p : reusable) p->reuseWeight = 2;
  int32_t counter = 2;
  for (cmStep* step : idleSteps) {
    if (step->jobType() != kKetraJob) continue;
    step->writeLock(who, __LINE__);
    dprintfx(D_NEGOTIATE, "KT: preschedule_ketra_reusable_partitions: step = %s\n", step->id().c_str());
    for (cmKtPartition* p : reusable) {
      // The weight is tested first, which spares the full check for partitions already claimed.
      // The break after a claim leaves only the inner loop, so the step is still unlocked and
      // claims at most one partition.
      if (p->reuseWeight != 2 || kt_check_reusable_partition(*m, step, p, clusterMin) != 0) continue;
      p->reuseWeight = ++counter;
      break;
    }
    step->unlock(who, __LINE__);
  }
  SemaphoreGuard g(who, m->lock(), "kt_machine.lock", SemaphoreGuard::Write);
  for (size_t i = 0; i < reusable.size(); ++i) {
    cmKtPartition* p = reusable[i];
    // Reverses the claim order. With two claims the raw weights are 3 and 4 and counter is 4: the
    // first becomes 3 - 3 + 4 = 4, the second 3 - 4 + 4 = 3.
    if (p->reuseWeight > 2) p->reuseWeight = 3 - p->reuseWeight + counter;
    p->update_reuse_weights();
    dprintfx(D_CONFIG, "KT: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->id().c_str(),
             p->reuseWeight);
  }
}

// Takes the first partition, in the order the table returns them, that passes all tests;
// reuseWeight is not read here. On -1 solution is left as it was. On entry it must be null or hold
// a "solution" reference, since that reference is released when another partition replaces it.
int kt_schedule_by_reusable_partition(cmKtPartitionManager& table, cmStep* step, cmKtPartition*& solution,
                                      int32_t clusterMin) {
  cmKtMachine* m = table.machine();
  if (m == nullptr) return -1;
  std::vector<cmKtPartition*> reusable;
  table.getReusablePartitions(reusable);
  dprintfx(D_CONFIG, "KT: %s: found %d total reusable partitions\n", kSchedule, static_cast<int>(reusable.size()));
  if (reusable.empty()) return -1;
  m->initializeRequirementsOnResources(nullptr);
  for (cmKtPartition* p : reusable) {
    if (p->exclusive.getVirtual() != 0) {
      dprintfx(D_CONFIG, "KT: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", kSchedule,
               step->id().c_str(), p->id().c_str(), p->exclusive.getVirtual());
      continue;
    }
    if (kt_check_reusable_partition(*m, step, p, clusterMin) != 0) continue;
    if (m->test_schedule_with_requirements(step, p, true, 0, false) != 0) continue;
    // The new reference is taken before the old one is released. If solution already is p, its
    // reference is kept and not counted twice.
    if (solution != p) {
      p->get_ref("solution");
      if (solution != nullptr) solution->rel_ref("solution");
      solution = p;
    }
    dprintfx(D_NEGOTIATE, "KT: %s: step %s can use reusable partition \"%s\"\n", kSchedule, step->id().c_str(),
             p->id().c_str());
    return 0;
  }
  return -1;
}

// ---- the virtual spaces around a dispatch pass ----

namespace {

// Sums the requirements of the reusable partitions and adds them to, or takes them from, the
// virtual spaces in one step. A give and a take cancel out only if the range, the reusable
// partitions and their topDogInterference flags are the same at both calls.
void moveReusable(cmKtPartitionManager& table, bool give) {
  cmKtMachine* m = table.machine();
  if (m == nullptr) return;
  VirtualSpaces* vs = virtual_spaces();
  const int32_t first = vs->first(), last = vs->last();
  // A top dog's start lies in the range only when it starts now and reaches on: there the
  // reusable partitions its partition interferes with stay its own past the first space.
  const bool topDogRule = first == 0 && last > 0;
  std::vector<cmKtPartition*> reusable;
  table.getReusablePartitions(reusable);
  if (reusable.empty()) return;
  const char* sign = give ? "+" : "-";
  auto apply = [&] {
    if (give) m->increaseVirtualResourcesByRequirements(nullptr);
    else m->decreaseVirtualResourcesByRequirements(nullptr);
  };
  m->initializeRequirementsOnResources(nullptr);
  bool leftOut = false;
  for (cmKtPartition* p : reusable) {
    // With a range of 0 to 3, an interfering partition is held back here and moved in space 0
    // alone, while the others move in 0 to 3. With a range of 0 to 0 or 2 to 5 the rule is off and
    // all go in this pass.
    if (topDogRule && p->topDogInterference) {
      leftOut = true;
      continue;
    }
    m->increaseRequirementsOnResourcesBy(p);
    dprintfx(D_CONFIG, "KT: %sV(%s) (reusable)\n", sign, p->id().c_str());
  }
  apply();
  if (!leftOut) return;
  // The sums start again from nothing; otherwise the partitions already moved would be applied a
  // second time in the first space.
  m->initializeRequirementsOnResources(nullptr);
  for (cmKtPartition* p : reusable) {
    if (!p->topDogInterference) continue;
    m->increaseRequirementsOnResourcesBy(p);
    dprintfx(D_CONFIG, "KT: %sV(%s) (reusable, interferes with top-dog)\n", sign, p->id().c_str());
  }
  // Narrows the range to its first space for this one application.
  vs->setRange(first, first);
  apply();
  // The range belongs to the shared virtual spaces object, so it is put back for whatever uses it
  // next.
  vs->setRange(first, last);
}

}  // namespace

// Both directions share one routine so that they select partitions and ranges by the same rules.
// Without a machine or any reusable partition, neither changes anything.
void cmKtPartitionManager::increaseVirtualByReusablePartitions() { moveReusable(*this, true); }
void cmKtPartitionManager::decreaseVirtualByReusablePartitions() { moveReusable(*this, false); }
