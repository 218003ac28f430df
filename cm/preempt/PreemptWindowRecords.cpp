// preempt/PreemptWindowRecords.cpp: the windows a starter takes over from its suspended
// victims and its follow steps.
#include "cm/preempt/PreemptWindowRecords.h"

#include <algorithm>
#include <map>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"

namespace {

// Works out which adapter windows a starting step takes from the steps it displaces and books the
// result on the adapters and the steps. The starter's need is summed per adapter, then reduced by
// what each victim and follow step holds there, and what is left over is added to the adapter's
// free preempted count. A second entry point handles a step that is itself PREEMPTED and only
// updates its victims and follow steps. Both share the walk over machines, network usages and
// switch adapters, and both touch direct victims only when final is true.
constexpr uint64_t D_WINDOW_RECORDS = 0x2000000;

// Clamps to the int32 range, so 3000000000 becomes 2147483647 instead of wrapping when the 64-bit
// sums are stored.
int32_t sat(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

// Both record methods return at once for steps of this job type.
bool ketra(cmStep* s) { return s->jobType() == 4; }

// f(machine, tasks) for every machine entry of every node of the step.
template <class F>
void forMachineEntries(cmStep* s, F f) {
  // A machine that serves two nodes of the step is passed twice, each time with the tasks of that
  // node only.
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = s->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (m) f(m, cmStep::tasksOnMachine(node, a->attribute));
    }
  }
}

// f(machine, adapter, windows, usage) for each user-space usage of the step on each switch
// adapter counted for it on each of its machines.
template <class F>
void forStepWindows(cmStep* s, F f) {
  forMachineEntries(s, [&](cmMachine* m, int32_t tasks) {
    ContextList<VtNetworkUsage>::cursor_t c = nullptr;
    while (VtNetworkUsage* u = s->networkUsages().list().next(c)) {
      if (u->_mode == 0 || u->_network_id == VtNetworkUsage::ANY_NETWORK) continue;   // over IP, no switch
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtAdapter* ad = m->adapter(i);
        if (!ad || ad->sub_type() != VT_TYPE_SWITCH_ADAPTER) continue;
        auto* sw = static_cast<VtSwitchAdapter*>(ad);
        // Network id 0 uses every ready switch adapter of the machine, while a set id uses just
        // the first adapter on that network. With adapters on networks 1, 1 and 2, all ready, id 0
        // gives three calls and id 1 gives one.
        if (u->_network_id == 0) {
          if (sw->isReady()) f(m, sw, VtSwitchAdapter::windowsOf(*u, tasks), *u);
        } else if (sw->networkId() == u->_network_id) {
          if (sw->isReady()) f(m, sw, VtSwitchAdapter::windowsOf(*u, tasks), *u);
          // The search ends at the first match even if that adapter is not ready; the usage then
          // gives no call for this machine.
          break;
        }
      }
    }
  });
}

// What one record is still short of on each adapter it met, in the order they were met.
// A count below 0 means more was freed than needed.
class NeedTable {
 public:
  // An adapter seen for the first time starts at 0. The returned reference stays valid when others
  // are added, because a std::map does not move its elements.
  int64_t& need(VtSwitchAdapter* a) {
    auto it = _need.find(a);
    if (it == _need.end()) {
      _order.push_back(a);
      it = _need.emplace(a, 0).first;
    }
    return it->second;
  }
  const std::vector<VtSwitchAdapter*>& adapters() const { return _order; }

 private:
  // The map is sorted by pointer value, which says nothing about the order of arrival, so _order
  // keeps that separately.
  std::map<VtSwitchAdapter*, int64_t> _need;
  std::vector<VtSwitchAdapter*> _order;
};

// The starter takes what it still needs on each adapter from the step's windows there.
void matchWindows(cmStep* starter, cmStep* from, NeedTable& needs, bool follow) {
  const char* sid = starter->id().c_str();
  const char* fid = from->id().c_str();
  forStepWindows(from, [&](cmMachine*, VtSwitchAdapter* a, int32_t free, const VtNetworkUsage& u) {
    int64_t& need = needs.need(a);
    // With a need of 5, a usage of 3 windows is used in full and leaves 2; a following usage of 4
    // gives 2 and leaves -2. Once the need is 0 or less nothing more is recorded as used.
    const int32_t used = need > 0 ? sat(std::min<int64_t>(need, free)) : 0;
    if (need > 0) {
      // One adapter may carry several usages of the step: its uses add up.
      VtWindowIds& w = a->windowIds();
      const int64_t had = w.getPreemptingUsingPreemptedWindowCount(starter->id(), from->id());
      w.setPreemptingStepUsedPreemptedWindow(starter->id(), from->id(), sat(had + used));
    }
    // Subtracts all the freed windows, not just the used ones, so that the surplus shows up as a
    // negative need. It must come after used is worked out, since need refers to the table entry
    // itself.
    need -= free;
    const char* an = a->adapterName().c_str();
    if (follow && u._network_id != 0)
      dprintfx(D_WINDOW_RECORDS,
               "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s used %d from it.\n", fid,
               free, an, sid, used);
    else
      dprintfx(D_WINDOW_RECORDS,
               "Record Preemption:: Step %s free %d window count on network %s, Preemptor %s used %d from it.\n", fid,
               free, an, sid, used);
  });
}

void logFollowSteps(cmStep* step) {
  // Avoids building the text when the flag is off.
  if (!dprintf_flag_is_set(D_WINDOW_RECORDS)) return;
  string text;
  text += "Step ";
  text += step->id();
  text += " using follow steps window count\n";
  for (int i = 0; i < step->_preempted_window_steps.size(); ++i) {
    text += step->_preempted_window_steps[i];
    text += "\n";
  }
  dprintfx(D_WINDOW_RECORDS, "%s", text.c_str());
}

}  // namespace

bool PreemptWindowRecords::adapterPreemptionSupported() { return cmStep::keepsPreemptedWindows(); }

// For a PREEMPTED step no need is matched: every window of a suspended victim goes straight to the
// adapter's free preempted count. A call that is not final only empties the follow steps' records.
void PreemptWindowRecords::recordPreemptedResumeByPreemption(cmStep* step, const std::vector<Victim>* direct,
                                                             Vector<cmStep*>& follow, bool final) {
  static const char* const who =
      "void JobStartPreemptCollection::recordPreemptedResumeByPreemption(cmStep*, std::vector<cmStep*, "
      "std::allocator<cmStep*> >&, bool)";
  if (!step || ketra(step) || step->state() != Step::PREEMPTED) return;
  if (final) {
    if (!direct || (direct->empty() && follow.size() == 0)) return;
  } else if (follow.size() == 0) {
    return;
  }
  for (int i = 0; i < follow.size(); ++i)
    if (follow[i]) follow[i]->emptyPreemptedStep();
  if (!final) return;
  const bool supported = adapterPreemptionSupported();
  for (const Victim& v : *direct) {
    cmStep* vs = v.step;
    if (!vs || !vs->hasUserSpaceUsage()) continue;
    if (v.method == PreemptResourcesTracker::TERMINATE) {
      vs->_windows_releasable = 0;
    } else if (v.method == PreemptResourcesTracker::SUSPEND && supported) {
      forStepWindows(vs, [&](cmMachine* m, VtSwitchAdapter* a, int32_t w, const VtNetworkUsage&) {
        a->windowIds().changeFreePreemptedWindowCount(w);
        dprintfx(D_WINDOW_RECORDS, "%s: Step %s, increase %d window count on network %s machine %s\n", who,
                 vs->id().c_str(), w, a->adapterName().c_str(), m->name().c_str());
      });
    }
  }
}

// The order matters: the needs are summed first, direct victims are used before follow steps, the
// surplus is booked once all have been matched, and terminated victims are released last. A call
// that is not final handles the follow steps alone and never reads direct, which may then be null.
void PreemptWindowRecords::recordPreemptionWindowInfo(cmStep* step, const std::vector<Victim>* direct,
                                                      Vector<cmStep*>& follow, bool final) {
  static const char* const who = "void PreemptWindowRecords::recordPreemptionWindowInfo()";
  if (!step || ketra(step)) return;
  if (final && !direct) return;
  const bool proceed = final ? (!direct->empty() || follow.size() > 0) : follow.size() > 0;
  if (proceed) {
    const char* sid = step->id().c_str();
    NeedTable needs;
    forStepWindows(step, [&](cmMachine*, VtSwitchAdapter* a, int32_t w, const VtNetworkUsage&) {
      needs.need(a) += w;
      dprintfx(D_WINDOW_RECORDS, "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n", sid,
               w, a->adapterName().c_str());
    });

    std::vector<cmStep*> terminated;
    const bool supported = adapterPreemptionSupported();
    // Testing final first keeps direct from being dereferenced when it is null.
    for (size_t i = 0; final && i < direct->size(); ++i) {
      const Victim& v = (*direct)[i];
      cmStep* vs = v.step;
      if (!vs || !vs->hasUserSpaceUsage()) continue;
      const bool terminate = v.method == PreemptResourcesTracker::TERMINATE;
      // Set before the filter below, so it also applies to terminated victims that give no
      // windows.
      if (terminate) vs->_windows_releasable = 0;
      const bool suspended = v.method == PreemptResourcesTracker::SUSPEND && supported;
      // A vacated or removed victim gives windows only when it uses windows of others.
      if (!suspended && !(terminate && vs->_preempting_windows)) continue;
      // Marks the starter as a user of other steps' windows. The filter above reads this same flag
      // if the starter later becomes a terminated victim.
      step->_preempting_windows = 1;
      if (suspended) {
        step->_preempted_window_steps.insert(vs->id());
        dprintfx(D_WINDOW_RECORDS, "Record Preemption:: Step %s window count used by %s.\n", vs->id().c_str(), sid);
      } else {
        // The victim's own id is not put in the starter's list; the steps it took windows from are
        // handed over at the end instead.
        terminated.push_back(vs);
      }
      matchWindows(step, vs, needs, false);
    }

    for (int i = 0; i < follow.size(); ++i) {
      cmStep* f = follow[i];
      if (!f || !f->hasUserSpaceUsage()) continue;
      step->_preempting_windows = 1;
      step->_preempted_window_steps.insert(f->id());
      dprintfx(D_WINDOW_RECORDS, "Record Preemption:: Step %s window count used by %s.\n", f->id().c_str(), sid);
      f->_preemptor_id = step->id();
      matchWindows(step, f, needs, true);
    }

    // Windows freed beyond the need are free for others.
    for (VtSwitchAdapter* a : needs.adapters()) {
      const int64_t need = needs.need(a);
      // A need of -2 adds 2 free windows, while a need still above 0 changes nothing. An adapter
      // that only the victims use started at 0, so all they free there is added.
      if (need < 0) a->windowIds().changeFreePreemptedWindowCount(-need);
      if (dprintf_flag_is_set(D_WINDOW_RECORDS)) {
        dprintfx(D_WINDOW_RECORDS, "Network %s window information.\n", a->adapterName().c_str());
        string info;
        dprintfx(D_WINDOW_RECORDS, "%s\n", a->windowIds().printInfo(info).c_str());
      }
    }

    // A terminated victim's windows go now, and the steps whose windows it used pass to
    // the starter.
    cmModel* c = cmModel::themodel;
    for (cmStep* t : terminated) {
      // The flag is 1 only while releaseNetwork runs over the victim's machines, then returns to
      // 0.
      t->_windows_releasable = 1;
      forMachineEntries(t, [&](cmMachine* m, int32_t tasks) { t->releaseNetwork(m, tasks, true); });
      t->_preempting_windows = 0;
      t->_windows_releasable = 0;
      // If the victim used windows of steps A and B, both get the starter as their preemptor and
      // both names move to its list. A name whose step is no longer found is still passed on.
      for (int k = 0; c && k < t->_preempted_window_steps.size(); ++k) {
        string name = t->_preempted_window_steps[k];
        if (cmStep* s = c->global_steppath.find(&name)) {
          s->_preemptor_id = step->id();
          // Gives back the reference that came with the step from find.
          s->rel_ref(who);
        }
        step->_preempted_window_steps.insert(name);
      }
      t->_preempted_window_steps.clear();
    }
  }
  logFollowSteps(step);
}
