// The host-list selection of the backfill scheduler: every node of the step runs on the
// machine its host-list entry names. There is no machine walk: each named machine is
// checked for its node and taken, or the reason it cannot be is recorded.
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardGeometry.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/VtClusterResources.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"

using namespace hard_geometry;

namespace {

// The same text goes to the lock, the unlock and the reference releases made under this name, so
// the trace lines of one machine can be matched to each other.
const char* const kWho = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, unsigned long long, int)";

// The step is firmly bound to a current reservation that does not hold the machine.
bool firmReservationMisses(cmStep* step, cmMachine* m) {
  // Answers false as soon as the question does not arise: the binding is not firm, the step names
  // no reservation, or the step has no current one. Only a reservation actually found can exclude
  // the machine, by the bit at the machine's index.
  if (step->reservationBindingMethod() != Step::BIND_FIRM || step->reservationId().length() == 0) return false;
  cmReservation* r = step->getCurrentReservation();
  if (!r) return false;
  const bool misses = !r->reservation_bitmap.test(m->index);
  if (misses)
    dprintfx(D_RESERVATION, "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", m->name().c_str(),
             r->id.c_str());
  // getCurrentReservation() hands over a reference that ends here. The trace above reads r->id and
  // so has to come first; the result is already in a local.
  r->rel_ref("schedule_by_hostlist");
  return misses;
}

// Passes rc through unchanged, so that a return can trace its own line number in one expression.
int exiting(int line, int rc) {
  dprintfx(D_SCHED_TRACE, "schedule_by_hostlist: Exiting(%d)\n", line);
  return rc;
}

// The machine held for one node: its reference and, once taken, its shared lock.
class HeldMachine {
 public:
  // Takes over the reference the lookup already obtained and adds none. The caller must therefore
  // not release the machine itself once it is wrapped.
  explicit HeldMachine(cmMachine* m) : _m(m) {}
  ~HeldMachine() { release(); }
  // A copy would unlock the machine and drop its single reference a second time.
  HeldMachine(const HeldMachine&) = delete;
  HeldMachine& operator=(const HeldMachine&) = delete;

  void lock() {
    const char* name = _m->name().c_str();
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", kWho, name);
    _m->readLock(kWho);
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", kWho, name);
    _locked = true;
  }
  // The lock as the pre-checks give it back, with their own trace.
  void unlockAfterPrecheck() {
    // Gives back the lock but keeps the reference. With _locked cleared, the destructor later
    // drops the reference without a second unlock or a second trace.
    if (!_locked) return;
    _m->unlock(kWho);
    _locked = false;
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
             _m->name().c_str());
  }
  void release() {
    // Works once: _m becomes null, so the destructor does nothing after an explicit release. The
    // unlock and its trace still use the machine, hence the reference goes last.
    if (_m == nullptr) return;
    if (_locked) {
      _m->unlock(kWho);
      _locked = false;
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", kWho, _m->name().c_str());
    }
    _m->rel_ref(kWho);
    _m = nullptr;
  }

 private:
  cmMachine* _m;
  bool _locked = false;
};

// The machine's run-policy mode name ("general", "batch", "interactive", ...).
string modeOf(cmMachine* m) {
  // A machine without a run policy yields the empty string, which equals neither "interactive" nor
  // "batch" and so passes both mode tests of the scheduler.
  VtRunpolicy* p = m->runpolicy();
  return p != nullptr ? p->_machine_mode : string("");
}

}  // namespace

// Tests the floating resources first, then takes the nodes in list order. Each node goes through
// lookup, reservation and availability tests, the machine lock, the reuse check, the pre-checks
// and finally check_resources(). A node that fails is skipped rather than ending the loop, so
// reasons for several machines can be recorded in one call. The result depends on how many nodes
// stay unplaced and how many of those failed for adapters alone.
int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode) {
  dprintfx(D_SCHED_TRACE, "schedule_by_hostlist: Entered\n");
  const char* id = step->id().c_str();
  VtClusterResources::floatingResources().initResolveResources();
  resetResourceReqStates(step, false);

  // The floating consumable resources of every node, tested against what the cluster has;
  // the test holds nothing afterwards.
  int resolved = 0;
  {
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* node = step->nodes().list().next(cur)) {
      resolved += VtClusterResources::resolveResources(node, 1, nullptr, 0, 0);
      VtClusterResources::undoResolveResources(node, nullptr);
    }
  }
  // No fabric is involved in this test, so a shortage ends the call before any machine is looked
  // up.
  if (resolved < 0) {
    SchedulingReasons::record(step, "Floating consumable resources are not sufficient.\n");
    return exiting(__LINE__, SELECT_NO_FABRIC);
  }

  const int32_t total = nodeTotal(step);
  dprintfx(D_NEGOTIATE, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", step->nodeCount(), total);

  const SimpleVector<string>& hosts = step->hostList();
  const bool interactive = step->isInteractive();
  // Goes down only when a node is placed. Every skipped node therefore stays counted and keeps the
  // result from being SELECT_DONE.
  int nodes_to_go = step->nodeCount();
  int adapter_failures = 0;
  bool hard_failure = false;

  ContextList<Node>::cursor_t cur = nullptr;
  int n = -1;
  while (Node* node = step->nodes().list().next(cur)) {
    // Advanced before any continue, so n stays the node's position in the list even when earlier
    // nodes were skipped. The accumulator is addressed by this position, and the next line keeps
    // it below max_nodes.
    ++n;
    if (n >= acc->max_nodes) break;
    const int32_t hi = node->hostListIndex();
    // An index outside the list becomes an empty name instead of an access past the end. With
    // three hosts, indexes 0 to 2 are read, while -1 and 3 give "".
    const string name = hi >= 0 && hi < hosts.size() ? hosts[hi] : string("");
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", hi, name.c_str());

    Machine* found = Machine::find_machine(name.c_str(), 1);
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    // One test covers both an unknown name and a machine that is not a cmMachine. In the second
    // case the lookup still returned a reference, which must be dropped by hand because no
    // HeldMachine owns it yet.
    if (m == nullptr) {
      if (found != nullptr) found->rel_ref(kWho);
      SchedulingReasons::record(step, "Machine %s in hostlist is not in the cluster.\n", name.c_str());
      hard_failure = true;
      continue;
    }
    // From here each continue gives back the reference, and the lock if it was taken, through the
    // destructor.
    HeldMachine held(m);

    if (firmReservationMisses(step, m)) {
      SchedulingReasons::record(step, "Machine %s in hostlist is not in reservation %s.\n", name.c_str(),
                                step->reservationId().c_str());
      hard_failure = true;
      continue;
    }

    // Available to the scheduler: on the server path.
    if (!m->flag_is_set(cmMachine::ON_SERVERPATH)) {
      SchedulingReasons::record(step, "Machine %s in hostlist is unavailable.\n", name.c_str());
      hard_failure = true;
      continue;
    }

    held.lock();
    if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, m->name().c_str());

    bool adapters_only = false;
    // A negative answer skips the node. An answer of 1 limits the later check to the adapters and
    // bypasses the reservation overlap, the mode tests and both pre-checks. Otherwise the machine
    // gets the full set.
    const int reuse = reuse_check(step, acc, n, m);
    if (reuse < 0) continue;
    if (reuse == 1) {
      adapters_only = true;
    } else {
      if (overlapsReservation(step, m, mode, "RES(schedule_by_hostlist): Step %s: %s")) continue;

      const string machine_mode = modeOf(m);
      dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", m->name().c_str(), machine_mode.c_str());
      if (!interactive && machine_mode == string("interactive")) {
        SchedulingReasons::record(nullptr, "Batch step %s cannot run on machine %s, machine mode is %s\n", id,
                                  m->name().c_str(), machine_mode.c_str());
        hard_failure = true;
        continue;
      }
      if (interactive && machine_mode == string("batch")) {
        dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, machine mode is %s\n", id,
                 m->name().c_str(), machine_mode.c_str());
        SchedulingReasons::record(step, "Interactive step cannot run on machine %s, machine mode is %s.\n",
                                  m->name().c_str(), machine_mode.c_str());
        hard_failure = true;
        continue;
      }
      // An earlier node, or this one's predecessors in the list, already failed for a lasting
      // reason, so the costlier probes are spared. The tests above still ran, which lets a wrong
      // mode on this machine be reported too.
      if (hard_failure) continue;

      // The pre-checks ask what the machine could serve at all, whatever the fabric.
      VtSwitchAdapter::_use_fabric_global = 0;
      const RSetReq& rset = step->rsetReq();
      // The probe is left out only if the machine supports no resource sets, the step asks for
      // none and there is no task affinity. Any one of the three brings it in.
      if (!(m->get_rset_support_type() == RSET_NONE && rset.type() == RSET_NONE && rset.taskAffinity() == 0)) {
        Machine_Allocation* probe = newMachineAllocation(m, "byHostlist rset check");
        int slots = 0;
        const int rc = check_rset_usage(step, node, probe, VtAdapter::IDLE, slots);
        // The probe allocation serves this check alone and is dropped before rc is examined, so
        // both outcomes release it.
        probe->rel_ref("Hostlist rset check");
        if (rc != 0) {
          dprintfx(D_NEGOTIATE, "MCM check fails in machine %s for step %s\n", m->name().c_str(), id);
          SchedulingReasons::record(step, "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                                    m->name().c_str());
          held.unlockAfterPrecheck();
          // The setting is global and the pre-checks run with zero, so each way out of them has to
          // put the caller's fabric back.
          VtSwitchAdapter::_use_fabric_global = fabric;
          continue;
        }
      }
      if (step->adapterReqCount() > 0) {
        Machine_Allocation* probe = newMachineAllocation(m, "byHostlist adp check");
        const int served = check_adapter_usage(step, node, m, probe->adapter_allocations, VtAdapter::IDLE, 2);
        probe->rel_ref("Hostlist adp check");
        // Here zero means failure, the reverse of check_rset_usage() above, where a nonzero result
        // does.
        if (served == 0) {
          dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", m->name().c_str(), id);
          SchedulingReasons::record(step, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                                    m->name().c_str());
          held.unlockAfterPrecheck();
          VtSwitchAdapter::_use_fabric_global = fabric;
          continue;
        }
      }
    }

    // Restores the fabric after passed pre-checks; for a reused machine, which skipped them, it
    // sets the same value the caller asked for. check_resources() below has to run with it.
    VtSwitchAdapter::_use_fabric_global = fabric;
    Machine_Allocation* a = newMachineAllocation(m, kWho);
    // Selection for a reservation counts as a success without check_resources(), so the tests
    // above alone decide there.
    const int rc = mode == SELECT_FOR_RESERVATION ? 0 : check_resources(step, node, a, adapters_only);
    // Only a result of 1 is counted as an adapter failure. Other nonzero results leave the node
    // unplaced without raising this count.
    if (rc == 1) ++adapter_failures;
    markCheck(step, acc, n, m, rc);
    // The machine is not used below this point, so its lock and reference need not last until the
    // end of the iteration.
    held.release();
    if (rc == 0) {
      acc->addRun(n, a);
      acc->incrementTaskCount(node->initiatorCount(0));
      --nodes_to_go;
    }
    a->rel_ref(kWho);
  }

  if (nodes_to_go == 0) return exiting(__LINE__, SELECT_DONE);
  dprintfx(D_NEGOTIATE,
           "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
           "equal, no need to try next fabric.\n",
           nodes_to_go, adapter_failures);
  // Equality means adapters were the sole obstacle, so another fabric may still help. With four
  // nodes, one placed and three adapter failures, 3 equals 3 and gives SELECT_NOT_NOW. If one of
  // the three was instead refused for its mode, 3 against 2 gives SELECT_NO_FABRIC.
  return exiting(__LINE__, nodes_to_go == adapter_failures ? SELECT_NOT_NOW : SELECT_NO_FABRIC);
}
