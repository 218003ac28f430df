// The Ketra step search by name, size and shape, and the choice among candidates.
#include "cm/ketra/cmKtSchedule.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/cmKtFit.h"
#include "cm/ketra/cmKtReusable.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Job.h"

namespace {

constexpr uint64_t D_KTDETAIL = 0x20000;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // Text beyond 1023 characters is cut off by vsnprintf, which still ends the buffer with a null.
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

}  // namespace

// ---- KtSolution ----

void KtSolution::set(cmKtPartition* p) {
  // The new reference is taken before adopt releases the old one, so setting the partition already
  // held cannot drop its last reference in between. Use this for a partition someone else keeps,
  // such as one of the table.
  if (p) p->get_ref(nullptr);
  adopt(p);
}

// Takes over a reference the caller already owns, without adding one, and releases the one held
// before. The member is changed before the release, so it does not point at the old partition
// while that may be destroyed.
void KtSolution::adopt(cmKtPartition* p) {
  cmKtPartition* old = _p;
  _p = p;
  if (old) old->rel_ref(nullptr);
}

// Hands the held reference to the caller, who must release it or pass it to adopt; the solution is
// left empty and releases nothing.
cmKtPartition* KtSolution::take() {
  cmKtPartition* p = _p;
  _p = nullptr;
  return p;
}

void KtSolution::clear() { adopt(nullptr); }

// ---- the request ----

KtStepRequest KtStepRequest::of(const cmStep* step) {
  KtStepRequest r;
  // A null step gives the default request, and a step without a job leaves the owner at its
  // default.
  if (!step) return r;
  const StepVars& v = step->stepVars();
  r.stepId = step->id().c_str();
  if (step->job()) r.owner = step->job()->owner().c_str();
  r.partition = v.kt_partition().c_str();
  r.size = v.kt_size();
  r.shape = Size3D(v.kt_shape()[0], v.kt_shape()[1], v.kt_shape()[2]);
  r.connection = static_cast<kt_connection_t>(v.kt_connection());
  r.rotate = (v.flags() & StepVars::KT_ROTATE) != 0;
  r.requirements = v.kt_requirements().c_str();
  r.partitionType = static_cast<kt_partition_type_t>(v.kt_partition_type());
  for (int i = 0; i < v.kt_user_list().size(); ++i) r.users.push_back(v.kt_user_list()[i].c_str());
  r.inReservation = step->reservationId().length() > 0;
  return r;
}

// ---- the machine's fit tests ----

int KtMachineFitTests::check_solution(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, cmStep* step, int mode,
                                      bool extraSplitWires) {
  return _m.check_solution(x, y, z, step, mode, extraSplitWires);
}

int KtMachineFitTests::test_schedule_with_requirements(cmStep* step, cmKtPartition* p, bool reusableCandidate,
                                                       int mode, bool downAllowed) {
  return _m.test_schedule_with_requirements(step, p, reusableCandidate, mode, downAllowed);
}

int KtMachineFitTests::schedule_ketra_by_reusable_partition(cmStep* step, KtSolution& solution) {
  // Solutions made without a table report 1, the same as no fitting partition, so the caller goes
  // on to the ordinary search.
  if (_table == nullptr) {
    dprintfx(D_KTDETAIL, "KT: schedule_ketra_by_reusable_partition(%s): no partition table; the step is searched anew.\n",
             step ? step->id().c_str() : "");
    return 1;
  }
  // Starting from null means there is no previous reference for the call to release. On success p
  // comes back with one reference, which adopt takes over; set would add a second that nobody
  // releases.
  cmKtPartition* p = nullptr;
  if (kt_schedule_by_reusable_partition(*_table, step, p, _min_size) != 0 || p == nullptr) return 1;
  solution.adopt(p);
  return 0;
}

// The BP plays no part in the answer: a step qualifies for each of them as soon as it has a step
// class.
bool KtMachineFitTests::canUseBP(cmStep* step, cmKtBP*) {
  return step != nullptr && step->stepVars().step_class().length() > 0;
}

bool KtMachineFitTests::requirementsSatisfied(cmStep* step, cmKtBP* bp) { return kt_requirements_satisfied(step, bp); }

// ---- the search ----

cmKtScheduler::cmKtScheduler(cmKtMachine& machine, cmKtPartitionManager& table, KtFitTests& fit,
                             const KtBridgeOps* ops, KtScheduleSettings settings)
    : _machine(machine), _table(table), _fit(fit), _ops(ops), _settings(settings) {}

void cmKtScheduler::record(const std::string& text) { SchedulingReasons::add(text.c_str()); }

bool cmKtScheduler::reuseWeighed() const {
  // Weights are also reckoned with reuse switched off while terminating partitions are available.
  // In that case they are recorded on the candidate but do not steer the choice, since the first
  // fit is then taken.
  return _settings.reuse || !_table.terminatingAndAvailablePartitions().empty();
}

int cmKtScheduler::schedule_ketra(cmStep* step, KtSolution& solution, int mode) {
  _req = KtStepRequest::of(step);
  // The other overload receives a reference to the very member it assigns, so its first assignment
  // copies the request onto itself.
  return schedule_ketra(_req, step, solution, mode);
}

int cmKtScheduler::schedule_ketra(const KtStepRequest& req, cmStep* step, KtSolution& solution, int mode) {
  _req = req;
  candidatesMade = 0;
  // The pointer is taken after the assignment to _req, because it points into that member's text;
  // _req must stay unchanged as long as id is used below.
  const char* id = _req.stepId.c_str();
  if (!_settings.configured) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra(%s) - No resource available. Ketra is not configured.\n", id);
    record("No resource available. Ketra is not configured.\n");
    return -1;
  }
  dprintfx(D_SCHED_TRACE, "schedule_ketra: Entered\n");
  if (!_settings.active) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra(%s) - No resource available. Ketra is configured but not active.\n", id);
    record("No resource available. Ketra is configured but not active.\n");
    dprintfx(D_SCHED_TRACE, "schedule_ketra: Exiting(%d)\n", 1);
    return -1;
  }
  if (Printer::enabled(D_KTDETAIL)) {
    dprintfx(D_KTDETAIL, "KT: schedule_ketra(%s) step requests the following:\n", id);
    dprintfx(D_KTDETAIL, "KT:    - Partition : \"%s\"\n", _req.partition.c_str());
    dprintfx(D_KTDETAIL, "KT:    - Size      : %d compute nodes\n", _req.size);
    dprintfx(D_KTDETAIL, "KT:    - Shape     : %dx%dx%d BPs\n", _req.shape.x, _req.shape.y, _req.shape.z);
    dprintfx(D_KTDETAIL, "KT:    - Connection: %s\n", enum_to_string(_req.connection));
    dprintfx(D_KTDETAIL, "KT:    - Rotate    : %s\n", _req.rotate ? "TRUE" : "FALSE");
    dprintfx(D_KTDETAIL, "KT:    - Req       : %s\n", _req.requirements.c_str());
  }
  // The machine lock comes before the table lock and both are held to the end of the search: the
  // reusable partition choice needs them for writing, and the weights read for placements must not
  // change meanwhile. Other code taking both needs the same order to avoid a deadlock.
  VT_WRITE_LOCK(_machine.lock(), "kt_machine.lock");
  VT_WRITE_LOCK(_table.lock(), "kt_part_manager.lock");

  int result = -1;
  cmKtPartition* held = nullptr;   // a reusable MESH partition held back for PREFER_TORUS
  // A booted partition is tried first only in a mode other than 1 and for an HPC step, and below
  // only when the range starts at space 0 and the step names no partition.
  if (_settings.reuse && mode != 1 && _req.partitionType == KT_HPC) {
    interferingPartitions.clear();
    if (virtual_spaces()->first() == 0 && _req.partition.empty() &&
        _fit.schedule_ketra_by_reusable_partition(step, solution) == 0 && solution.partition()) {
      cmKtPartition* r = solution.partition();
      // A MESH partition above 128 c-nodes does not settle a PREFER_TORUS step yet. With a
      // reusable MESH partition of 512 the search goes on for a TORUS one; with one of 128 the
      // step takes it at once.
      if (_req.connection != KT_PREFER_TORUS || r->size <= 128 || r->connection != KT_MESH) {
        result = 0;
      } else {
        held = solution.take();   // the solution's reference is now the held one
      }
    }
  }

  if (result == -1) {
    // A named partition comes before a size, and a size before a shape, so a request carrying more
    // than one is served by the first of them.
    if (!_req.partition.empty()) {
      dprintfx(D_KTDETAIL, "KT: Scheduling ketra step %s by Partition = \"%s\"\n", id, _req.partition.c_str());
      cmKtPartition* p = _table.getPartition(_req.partition.c_str());
      // The table's entry may exist without its data, so it is loaded from the database on demand.
      // The flag is read again afterwards, and a partition still not loaded leaves the result at
      // -1.
      if (!p->loaded) {
        if (_ops && p->loadResources(*_ops) == 0) {
          dprintfx(D_KTDETAIL, "KT: Partition \"%s\" successfully loaded from database.\n", _req.partition.c_str());
        } else {
          dprintfx(D_ALWAYS, "KT: ERROR in %s: step %s requests partition %s but it is not found.\n",
                   __PRETTY_FUNCTION__, id, _req.partition.c_str());
          record(fmt("Requested partition %s not in Pelbase\n", _req.partition.c_str()));
        }
      } else {
        dprintfx(D_KTDETAIL, "KT: Partition \"%s\" is found in cmKtPartitionManager.\n", _req.partition.c_str());
      }
      if (p->loaded) result = schedule_ketra_by_partition(step, solution, p, mode);
    } else if (_req.size > 0) {
      dprintfx(D_KTDETAIL, "KT: Scheduling ketra step %s by size = %d c-nodes\n", id, _req.size);
      result = schedule_ketra_by_size(step, solution, mode);
    } else if (_req.shape.x > 0) {
      dprintfx(D_KTDETAIL, "KT: Scheduling ketra step %s by shape = %dx%dx%d BPs, rotate = %s\n", id, _req.shape.x,
               _req.shape.y, _req.shape.z, yesNo(_req.rotate));
      std::vector<Size3D> shapes;
      // With rotation allowed the shapes are tried in the machine's order of preference, which
      // matters because among equally disturbing candidates the earlier one stays. Without it the
      // requested shape is the only one.
      if (_req.rotate) {
        _machine.addValidRotationsOf(_req.shape, shapes);
        _machine.sortShapesByRotationPreference(shapes);
      } else {
        shapes.push_back(_req.shape);
      }
      result = schedule_ketra_by_shapes(step, shapes, solution, mode);
    } else {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
               __PRETTY_FUNCTION__, id);
      record("Job did not request partition/size/shape\n");
    }
  }

  if (held) {
    // The booted MESH partition wins over a failed search and over a newly found MESH one, whose
    // reference adopt releases. Only a result with another connection makes the held reference
    // superfluous, and it is then given back.
    if (result == -1 || (solution.partition() && solution.partition()->connection == KT_MESH)) {
      dprintfx(D_KTDETAIL, "KT: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
               id, held->id().c_str());
      solution.adopt(held);
      result = 0;
    } else {
      held->rel_ref(nullptr);
    }
  }

  VT_UNLOCK(_table.lock(), "kt_part_manager.lock");
  VT_UNLOCK(_machine.lock(), "kt_machine.lock");
  dprintfx(D_SCHED_TRACE, "schedule_ketra: Exiting(%d)\n", result == 0 ? 0 : 2);
  return result;
}

int cmKtScheduler::schedule_ketra_by_partition(cmStep* step, KtSolution& solution, cmKtPartition* p, int mode) {
  static const char* fn = "schedule_ketra_by_partition";
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_partition: Entered\n");
  const char* pid = p->id().c_str();
  // Logs and records the reason and returns -1, so that each refusal below is a single return. The
  // number tells the exits apart in the trace.
  auto refuse = [&](const std::string& reason, int exitPoint) {
    dprintfx(D_NEGOTIATE, "KT: %s: %s", fn, reason.c_str());
    record(reason);
    dprintfx(D_SCHED_TRACE, "schedule_ketra_by_partition: Exiting(%d)\n", exitPoint);
    return -1;
  };
  // A partition the scheduler made is handed out through the reuse path, not by name, so it is
  // refused before its users or its state are looked at.
  if (p->schedulerMade) {
    dprintfx(D_NEGOTIATE, "KT: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", fn,
             _req.stepId.c_str(), pid);
    record(fmt("Explicitly requested reusable partition %s. Not allowed.\n", pid));
    dprintfx(D_SCHED_TRACE, "schedule_ketra_by_partition: Exiting(%d)\n", 1);
    return -1;
  }
  // Mode 1 skips the check of the users, and further down also lets the fit test accept components
  // that are down.
  if (mode != 1 && !p->checkUser(_req.owner.c_str()))
    return refuse(fmt("User \"%s\" is not allowed to use requested partition \"%s\".\n", _req.owner.c_str(), pid), 2);
  // A job on the partition without an owning step was not started through a step here. With an
  // owning step the decision is left to the fit test.
  if (p->jobId.length() > 0 && !p->owningStep)
    return refuse(fmt("Requested partition %s is busy running an external job %s.\n", pid, p->jobId.c_str()), 3);
  // A small partition must have node cards and lie in exactly one BP; other data is refused before
  // the fit test sees it.
  if (p->small && p->nodeCards.empty())
    return refuse(fmt("Requested small partition \"%s\" has no nodecards assigned.\n", pid), 4);
  if (p->small && p->BPs.size() != 1)
    return refuse(fmt("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", pid,
                      static_cast<int>(p->BPs.size())),
                  5);
  _machine.initializeRequirementsOnResources(p);
  if (_fit.test_schedule_with_requirements(step, p, false, mode, mode == 1) != 0)
    return refuse(fmt("Partition \"%s\" needs component that is not usable at the moment.\n", pid), 6);
  if (_req.partitionType != KT_HPC) {
    // Booted at the start (kt_boot_for_htc): here only whether it can be, so that a step
    // not started this pass leaves the partition as it was.
    if (p->state != KT_PARTITION_FREE)
      return refuse(fmt("Failed to set specified boot type to partition \"%s\".\n", pid), 7);
  } else if (reuseWeighed()) {
    p->compute_reuse_weight_vector();
  }
  // The table keeps its own reference, so the solution adds one instead of adopting.
  solution.set(p);
  dprintfx(D_NEGOTIATE, "KT: %s: partition \"%s\" is available for step \"%s\".\n", fn, pid, _req.stepId.c_str());
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_partition: Exiting(%d)\n", 0);
  return 0;
}

cmKtScheduler::SizeChoice cmKtScheduler::sizeChoice(int32_t requested) const {
  SizeChoice c;
  const int32_t n = _machine.cnodesPerBP();
  int32_t eff = std::max(_settings.minPartitionSize, _machine.minPartitionSize);
  // The effective size is the largest of the request and the two minimums. It picks the branch
  // below and appears in the messages.
  if (requested > eff) eff = requested;
  int32_t rep;
  // Small sizes go up to the next partition size: a request of 20 with a minimum of 100 has
  // effective size 100 and is represented by 128, which with 512 c-nodes per BP gives 0 BPs.
  if (eff <= 16) rep = 16;
  else if (eff <= 32) rep = 32;
  else if (eff <= 64) rep = 64;
  else if (eff <= 128) rep = 128;
  else if (eff <= 256) rep = 256;
  else {
    // Above 256 the request itself, not the effective size, is rounded up to whole BPs. With 512
    // per BP, 1000 becomes 512, then 1024, so 2 BPs; a request of 300 under a minimum of 1024
    // becomes 512, so 1 BP.
    rep = n > 0 ? (requested / n) * n : requested;
    if (rep < requested) rep += n;
  }
  c.effective = eff;
  c.represented = rep;
  // Zero BPs sends the step to the small partition search.
  c.bps = n > 0 ? rep / n : 0;
  return c;
}

int cmKtScheduler::schedule_ketra_by_size(cmStep* step, KtSolution& solution, int mode) {
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_size: Entered\n");
  const int32_t n = _machine.cnodesPerBP();
  const SizeChoice c = sizeChoice(_req.size);
  // Asking for more BPs than exist can be refused without a search, whatever is free at the
  // moment.
  if (c.bps > _machine.bpCount()) {
    const std::string text = fmt("request more c-nodes than this machine physically contains (step req %d, kt has %d).\n",
                                 c.effective, _machine.bpCount() * n);
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_size: step %s %s", _req.stepId.c_str(), text.c_str());
    record(text);
    dprintfx(D_SCHED_TRACE, "schedule_ketra_by_size: Exiting(%d)\n", 1);
    return -1;
  }
  if (c.bps == 0) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n",
             _req.stepId.c_str(), c.effective, c.represented);
    dprintfx(D_SCHED_TRACE, "schedule_ketra_by_size: Exiting(%d)\n", 2);
    return schedule_ketra_by_small(step, c.represented, solution, mode);
  }
  std::vector<Size3D> shapes;
  // The shapes are looked up by number of BPs. A count outside the table leaves the list empty,
  // and the search by shapes then ends with no candidate. Rotations are added here without looking
  // at the step's rotate flag, since a size request fixes no orientation.
  if (static_cast<size_t>(c.bps) < _machine.sizeToShapes.size())
    for (const Size3D& s : _machine.sizeToShapes[c.bps]) _machine.addValidRotationsOf(s, shapes);
  _machine.sortShapesByRotationPreference(shapes);
  dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n",
           _req.stepId.c_str(), c.effective, c.represented, c.bps * n);
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_size: Exiting(%d)\n", 3);
  return schedule_ketra_by_shapes(step, shapes, solution, mode);
}

int cmKtScheduler::schedule_ketra_by_shapes(cmStep* step, std::vector<Size3D>& shapes, KtSolution& solution,
                                            int mode) {
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_shapes: Entered\n");
  cmKtPartition* best = nullptr;
  bool seen = false, stop = false;
  std::vector<kt_connection_t> sweeps;
  // PREFER_TORUS is resolved here into two sweeps, because the search of a single shape accepts
  // MESH and TORUS only.
  if (_req.connection == KT_PREFER_TORUS) sweeps = {KT_TORUS, KT_MESH};
  else sweeps = {_req.connection};
  for (kt_connection_t conn : sweeps) {
    // One TORUS candidate is enough to skip the MESH sweep, even when it disturbs reusable
    // partitions that a MESH placement would spare.
    if (seen) break;   // the second sweep only when the first found nothing
    for (Size3D& shape : shapes) {
      if (stop) break;
      if (schedule_ketra_by_shape(step, shape, conn, solution, mode) != 0) continue;
      // The candidate's reference leaves the solution and passes to the comparison, which keeps it
      // in best or releases it. The solution is thus free for the next shape, and best owns
      // exactly one reference at the end.
      cmKtPartition* cur = solution.take();
      seen = true;
      stop = evaluate_and_compare_ketra_solutions(cur, best, "schedule_ketra_by_shapes");
    }
  }
  int result = -1;
  if (best) {
    solution.adopt(best);
    result = 0;
  } else {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_shapes: no free resources available for step %s\n",
             _req.stepId.c_str());
  }
  dprintfx(D_SCHED_TRACE, "schedule_ketra_by_shapes: Exiting(%d)\n", result);
  return result;
}

namespace {

// The set positions of a mask into v (emptied first).
void setPositions(const BitVector& m, std::vector<int32_t>& v) {
  // Clearing keeps the vector's storage, which the caller reuses from one placement to the next.
  // next_set ends the walk with a negative position.
  v.clear();
  for (int i = m.next_set(0); i >= 0; i = m.next_set(i + 1)) v.push_back(i);
}

// The reuse weights a placement would disturb, as cmKtPartition::compute_reuse_weight_vector
// reckons them on the partition setWiring would make of it (its BPs with their node cards,
// then its wires along Z, Y and X lines), without making the partition: the distinct
// weights ascending and the partitions of weight 1 and 2, by the components' own ids.
class ReuseSummary {
 public:
  std::vector<int32_t> weights;
  // These point at the id strings inside the components, so no text is copied per placement. They
  // hold only while the components and their ids stay unchanged, which the machine lock ensures
  // during the search.
  std::vector<const string*> w1, w2;

  void clear() {
    weights.clear();
    w1.clear();
    w2.clear();
  }
  void insert(int32_t weight, const string& partitionId) {
    // These rules must stay the same as those of reuse_weight_vector_insert: the result is copied
    // onto the partition in place of a fresh computation, and a difference would make shapes
    // compare wrongly later.
    if (weight == 0) return;
    if (weight == 1) addUnique(w1, partitionId);
    if (weight == 2) addUnique(w2, partitionId);
    auto at = std::lower_bound(weights.begin(), weights.end(), weight);
    if (at == weights.end() || *at != weight) weights.insert(at, weight);
  }
  // Whether this placement disturbs more valuable reuse than the other.
  bool disturbsMore(const ReuseSummary& o) const {
    return cmKtPartition::reuse_weights_disturb_more(weights, w1.size(), w2.size(), o.weights, o.w1.size(),
                                                     o.w2.size());
  }
  string text() const { return cmKtPartition::reuse_weights_string(weights, w1.size(), w2.size()); }
  // Exchanges the buffers instead of copying them; the vectors given away are cleared and filled
  // again for the next placement.
  void swap(ReuseSummary& o) {
    weights.swap(o.weights);
    w1.swap(o.w1);
    w2.swap(o.w2);
  }

 private:
  static void addUnique(std::vector<const string*>& set, const string& id) {
    const char* text = id.c_str();
    for (const string* s : set)
      if (strcmp(s->c_str(), text) == 0) return;
    set.push_back(&id);
  }
};

// The node cards of each BP that carry a reuse weight, in list order, read at the first
// placement that holds the BP: one search reads the model under the machine's lock, so they
// stay as read for its placements (a card of weight 0 adds nothing to a summary).
class NodeCardWeights {
 public:
  explicit NodeCardWeights(const cmKtMachine& m) : _first(m.BPs.size(), -1), _end(m.BPs.size(), -1) {}
  void addTo(ReuseSummary& out, const cmKtBP& bp, size_t index) {
    // A start of -1 means the BP has not been read yet. A BP without weighted cards gets equal
    // start and end, say 3 and 3 after three cards, so it counts as read and adds nothing.
    if (_first[index] < 0) {
      _first[index] = static_cast<int32_t>(_cards.size());
      const size_t n = bp.nodeCardsInOrder.size();
      // The block of weights can stand for the cards only when the ordered list is complete and
      // the block has an entry for each of them; otherwise the card list itself is walked.
      if (n == static_cast<size_t>(bp.nodeCardList.count()) && bp.cardWeights.size() == n) {
        const int32_t* w = bp.cardWeights.data();   // the cards' weights, one block
        for (size_t i = 0; i < n; ++i)
          if (w[i] != 0) _cards.push_back(bp.nodeCardsInOrder[i]);
      } else {
        UiList<KtNodeCard>::cursor_t cur = nullptr;
        while (KtNodeCard* k = bp.nodeCardList.list().next(cur)) {
          const cmKtNodeCard* nc = static_cast<const cmKtNodeCard*>(k);
          if (nc->reuseWeight != 0) _cards.push_back(nc);
        }
      }
      _end[index] = static_cast<int32_t>(_cards.size());
    }
    // Positions are kept rather than pointers into _cards, because the vector may move its storage
    // when a later BP adds cards.
    for (int32_t i = _first[index]; i < _end[index]; ++i)
      out.insert(_cards[i]->reuseWeight, _cards[i]->currentPartitionId);
  }

 private:
  std::vector<int32_t> _first, _end;
  std::vector<const cmKtNodeCard*> _cards;
};

void summarize(cmKtMachine& m, NodeCardWeights& cards, ReuseSummary& out, const cmKtWiring& wx, const cmKtWiring& wy,
               const cmKtWiring& wz, bool extraSplitWires) {
  // The buffers are kept per thread, so repeated calls for many placements need no new allocation
  // once they have grown.
  thread_local std::vector<int32_t> xs, ys, zs, xOrderBuf;
  setPositions(wx.bp_mask, xs);
  setPositions(wy.bp_mask, ys);
  setPositions(wz.bp_mask, zs);
  out.clear();
  const int32_t X = m.machineSize.x, Y = m.machineSize.y;
  for (int32_t x : xs)
    for (int32_t y : ys)
      for (int32_t z : zs) {
        // The index runs fastest along x, then y, then z: on a machine with X = 4 and Y = 2,
        // position (1, 1, 2) is 1 + 4 + 16 = 21.
        const size_t index = static_cast<size_t>(x + X * y + X * Y * z);   // a fit placement: every BP there
        // A hint to the processor to fetch the BP one step further along z; it has no effect on
        // the summary. The bounds test keeps the index inside the vector for the last plane.
        if (index + X * Y < m.BPs.size() && m.BPs[index + X * Y]) __builtin_prefetch(&m.BPs[index + X * Y]->reuseWeight);
        cmKtBP* bp = m.BPs[index];
        out.insert(bp->reuseWeight, bp->currentPartitionId);
        cards.addTo(out, *bp, index);
      }
  const std::vector<int32_t>* xOrder = &wx.wireIndexes;
  // The extra split wires change the order along X alone; Y and Z follow the wiring's own indexes.
  if (extraSplitWires) {
    m.wireOrderWithExtraSplitWires(wx, xs, xOrderBuf);
    xOrder = &xOrderBuf;
  }
  auto follow = [&](std::vector<cmKtWire*>& line, const std::vector<int32_t>& order) {
    const int32_t n = static_cast<int32_t>(line.size());
    // The first pass only requests the wires from memory and the second reads them. Indexes
    // outside the line are skipped in both.
    for (int32_t i : order)
      if (i >= 0 && i < n) __builtin_prefetch(&line[i]->reuseWeight);
    for (int32_t i : order)
      if (i >= 0 && i < n) out.insert(line[i]->reuseWeight, line[i]->currentPartitionId);
  };
  // A Z wiring applies to the line at each chosen pair of x and y, and likewise for the other two
  // dimensions, so a 2x1x1 placement follows two Z lines, two Y lines and one X line.
  for (int32_t x : xs)
    for (int32_t y : ys) follow(m.wireLine(KT_DIM_Z, x, y), wz.wireIndexes);
  for (int32_t x : xs)
    for (int32_t z : zs) follow(m.wireLine(KT_DIM_Y, x, z), wy.wireIndexes);
  for (int32_t y : ys)
    for (int32_t z : zs) follow(m.wireLine(KT_DIM_X, y, z), *xOrder);
}

}  // namespace

cmKtPartition* cmKtScheduler::newShapeCandidate(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, bool extraSplitWires,
                                                kt_connection_t conn, const Size3D& shape) {
  cmKtPartition* c = new cmKtPartition(&_machine);
  // The reference is taken before the partition is used, and the caller must pass it on or release
  // it.
  c->get_ref(nullptr);   // the search's reference
  c->id("");
  c->connection = conn;
  c->small = 0;
  c->partitionType = _req.partitionType;
  c->setDefaultParameters();
  c->partitionType = _req.partitionType;   // kept over the defaults: the start boots by it
  c->shape = shape;
  // A shape counts BPs, so 2x1x1 with 512 c-nodes per BP has size 1024.
  c->size = static_cast<int32_t>(shape.volume()) * _machine.cnodesPerBP();
  c->setWiring(x, y, z, extraSplitWires);
  return c;
}

int cmKtScheduler::schedule_ketra_by_shape(cmStep* step, Size3D& shape, kt_connection_t conn, KtSolution& solution,
                                           int mode) {
  dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", _req.stepId.c_str(), shape.x,
           shape.y, shape.z, enum_to_string(conn));
  if (shape.x > KT_MAX_SHAPE_SIDE || shape.y > KT_MAX_SHAPE_SIDE || shape.z > KT_MAX_SHAPE_SIDE) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_shape: shape %dx%dx%d does not fit maximal VT lookup table size %d\n",
             shape.x, shape.y, shape.z, KT_MAX_SHAPE_SIDE);
    record(fmt("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x, shape.y, shape.z,
               KT_MAX_SHAPE_SIDE));
    return -1;
  }
  // The connection is an index into the wiring table below, so anything but MESH and TORUS has to
  // be turned away first. PREFER_TORUS must already have been split by the caller.
  if (conn != KT_MESH && conn != KT_TORUS) {
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_shape: don't know how to handle connection %s in this method\n",
             enum_to_string(conn));
    record(fmt("Requested connection %s can not be handled (internal error).\n", enum_to_string(conn)));
    return -1;
  }
  const Size3D& m = _machine.machineSize;
  // The lower bound matters as well: the wiring lists are looked up at side - 1, which for a side
  // of 0 would wrap to a huge index.
  if (shape.x > m.x || shape.y > m.y || shape.z > m.z || shape.x < 1 || shape.y < 1 || shape.z < 1) {
    const std::string text =
        fmt("shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z, m.x, m.y, m.z);
    dprintfx(D_NEGOTIATE, "KT: schedule_ketra_by_shape: %s", text.c_str());
    record(text);
    return -1;
  }
  // Points into the machine's own lists, where entry side - 1 holds the wirings that span that
  // many BPs. Null means the table does not reach that side.
  auto cell = [&](KtSwitchDimension_t d, int32_t side) -> std::vector<cmKtWiring>* {
    auto& byCount = _machine.sizeToWirings[conn][d];
    return static_cast<size_t>(side - 1) < byCount.size() ? &byCount[side - 1] : nullptr;
  };
  std::vector<cmKtWiring>* LX = cell(KT_DIM_X, shape.x);
  std::vector<cmKtWiring>* LY = cell(KT_DIM_Y, shape.y);
  std::vector<cmKtWiring>* LZ = cell(KT_DIM_Z, shape.z);
  if (!LX || !LY || !LZ) return -1;
  if (Printer::enabled(D_KTDETAIL)) {
    const char* names[3] = {"solX", "solY", "solZ"};
    std::vector<cmKtWiring>* lists[3] = {LX, LY, LZ};
    for (int d = 0; d < 3; ++d)
      for (size_t i = 0; i < lists[d]->size(); ++i)
        dprintfx(D_KTDETAIL, "KT: %s[%d]=%s\n", names[d], static_cast<int>(i), (*lists[d])[i].toString(false).c_str());
  }
  // The extra wires belong to TORUS placements in mode 1. The same flag goes to the fit test, the
  // summary and the final partition, which must agree on the wires used.
  const bool extraSplitWires = mode == 1 && conn == KT_TORUS;
  // Every placement that fits is a candidate, weighed by the reuse it would disturb and
  // chosen as evaluate_and_compare_ketra_solutions chooses among partitions; only the one
  // chosen is made into a partition.
  const bool weighed = reuseWeighed(), detail = Printer::enabled(D_KTDETAIL);
  static const char* const caller = "schedule_ketra_by_shape";
  ReuseSummary cur, best;
  NodeCardWeights cards(_machine);
  // These point into the machine's wiring lists, which must not change before the partition is
  // made from them. A null bx also tells that no placement has fitted so far.
  cmKtWiring *bx = nullptr, *by = nullptr, *bz = nullptr;   // the wirings of best
  bool stop = false;
  for (size_t ix = 0; ix < LX->size() && !stop; ++ix)
    for (size_t iy = 0; iy < LY->size() && !stop; ++iy)
      for (size_t iz = 0; iz < LZ->size() && !stop; ++iz) {
        cmKtWiring &wx = (*LX)[ix], &wy = (*LY)[iy], &wz = (*LZ)[iz];
        // The fit test comes before the summary, which reads the BP at each position without a
        // null test and so needs a placement that fits.
        if (_fit.check_solution(wx, wy, wz, step, mode, extraSplitWires) != 0) continue;
        // Counts the placements that fit, not the partitions made, of which there is at most one
        // per call.
        ++candidatesMade;
        if (weighed) summarize(_machine, cards, cur, wx, wy, wz, extraSplitWires);
        else cur.clear();
        bool take;
        // Without reuse the first fit is final, even if weights were reckoned for it. With reuse,
        // a placement that disturbs nothing cannot be bettered and also ends all three loops.
        if (!_settings.reuse) {
          take = stop = true;
          dprintfx(D_KTDETAIL, "KT: %s: solution found!\n", caller);
        } else if (cur.weights.empty()) {
          take = stop = true;
          dprintfx(D_KTDETAIL, "KT: %s: cur solution not interfering with reusable partitions! Will use it.\n",
                   caller);
        } else if (bx == nullptr) {
          take = true;
          if (detail)
            dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
                     cur.text().c_str());
        } else if (best.disturbsMore(cur)) {
          take = true;
          if (detail)
            dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                     cur.text().c_str(), best.text().c_str());
        } else {
          take = false;
          if (detail)
            dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
                     cur.text().c_str(), best.text().c_str());
        }
        if (take) {
          // After the swap cur holds the former best, which is harmless because it is emptied
          // before its next use. The wirings must be remembered together with the weights.
          best.swap(cur);
          bx = &wx;
          by = &wy;
          bz = &wz;
        }
      }
  if (bx == nullptr) return -1;
  cmKtPartition* c = newShapeCandidate(*bx, *by, *bz, extraSplitWires, conn, shape);
  if (weighed) {
    // The weights of its summary: what compute_reuse_weight_vector finds on the partition.
    c->reuseWeights = best.weights;
    c->w1Set.clear();
    c->w2Set.clear();
    // The ids are copied as text here, because the partition outlives the search and must not
    // depend on strings inside the components.
    for (const string* id : best.w1) c->w1Set.push_back(id->c_str());
    for (const string* id : best.w2) c->w2Set.push_back(id->c_str());
  }
  solution.adopt(c);   // the search's reference passes on
  return 0;
}

bool cmKtScheduler::evaluate_and_compare_ketra_solutions(cmKtPartition*& cur, cmKtPartition*& prev,
                                                         const char* caller) {
  if (!_settings.reuse) {
    // Ownership of cur's reference passes to this method: it ends up in prev or is released. On
    // return prev holds the single reference of the survivor; cur may still point at the same
    // partition but no longer counts as an owner.
    if (prev && prev != cur) prev->rel_ref(nullptr);
    prev = cur;
    dprintfx(D_KTDETAIL, "KT: %s: solution found!\n", caller);
    return true;
  }
  if (cur->reuseWeights.empty()) {
    dprintfx(D_KTDETAIL, "KT: %s: cur solution not interfering with reusable partitions! Will use it.\n", caller);
    if (prev) prev->rel_ref(nullptr);
    prev = cur;
    // True tells the caller to stop trying further shapes; false means a later candidate may still
    // be better.
    return true;
  }
  const bool detail = Printer::enabled(D_KTDETAIL);   // the vectors' texts only for the log
  if (!prev) {
    if (detail)
      dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
               cur->reuse_weight_vector_string().c_str());
    prev = cur;
    return false;
  }
  // The remembered candidate is replaced only when it disturbs strictly more, so on a tie the
  // earlier shape stays and the order of the shapes decides.
  if (prev->compare_reuse_weight_vector(cur)) {
    if (detail)
      dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
               cur->reuse_weight_vector_string().c_str(), prev->reuse_weight_vector_string().c_str());
    prev->rel_ref(nullptr);
    prev = cur;
    return false;
  }
  if (detail)
    dprintfx(D_KTDETAIL, "KT: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
             cur->reuse_weight_vector_string().c_str(), prev->reuse_weight_vector_string().c_str());
  cur->rel_ref(nullptr);
  // The released candidate may be gone, so the caller's pointer is emptied.
  cur = nullptr;
  return false;
}

// ---- the HTC boot at the start ----

bool kt_needs_htc_boot(const cmKtPartition& p, const KtStepRequest& req) {
  // HPC steps are left out, and so are partitions the scheduler made, whatever the step's type.
  return req.partitionType != KT_HPC && !p.schedulerMade;
}

// Called for a partition that kt_needs_htc_boot picks out. Type, users, owner and images are set
// before the boot at the end. The first failure returns 1 without trying the rest; 0 means the
// boot call succeeded.
int kt_boot_for_htc(const KtBridgeOps& ops, cmKtPartition& p, const KtStepRequest& req) {
  const char* pid = p.id().c_str();
  auto fail = [&](const char* what) {
    dprintfx(D_ALWAYS, "KT: Step %s: %s partition \"%s\" in the specified mode failed.\n", req.stepId.c_str(), what,
             pid);
    return 1;
  };
  if (p.setPartitionTypeForHTC(ops, req.partitionType) != 0) return fail("setting the boot type of");
  if (p.ClearUsers(ops) != 0) return fail("clearing the users of");
  bool anyListed = false;
  for (const std::string& u : req.users) {
    // ALL is not added as a user, but it counts as a listed entry, so the owner is not added in
    // its place. A list of ALL and u1 adds u1 alone; an empty list adds the owner.
    if (u == "ALL") {
      anyListed = true;
      continue;
    }
    anyListed = true;
    if (p.addUser(ops, u.c_str()) != 0) return fail("adding a user to");
  }
  if (!anyListed && p.addUser(ops, req.owner.c_str()) != 0) return fail("adding the owner to");
  if (p.setOwner(ops, req.owner.c_str()) != 0) return fail("setting the owner of");
  if (p.SetImageForHTC(ops) != 0) return fail("setting the images of");
  if (p.createPartition(ops) != 0) return fail("booting");
  dprintfx(D_ALWAYS, "KT: Step %s: partition \"%s\" booted in mode %s.\n", req.stepId.c_str(), pid,
           kt_boot_option_of_partition_type(p.partitionType));
  return 0;
}
