// cmStep: the adapter windows of a step on its machines, lent to and borrowed from the
// steps of a preemption.
#include <strings.h>

#include <climits>
#include <cstring>
#include <map>

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

namespace {

constexpr uint64_t D_WINDOWS = 0x20000;
constexpr uint64_t D_SUSPEND = 0x2000000;
constexpr uint64_t D_MACHINE_LOCK = 0x20;

// The network a requirement's network type name binds its usage to: "sn_all" every switch
// network, "sn_single" and "ib" followed by two characters or more the given one,
// "multilink" or "ml0" any multilink network, another name any ethernet network (names in
// any case). A requirement that names none is bound by its network type.
void bindUsage(const AdapterReq& r, uint64_t network_id, VtNetworkUsage& u) {
  // The length test makes "ib0" (three characters) an ethernet name of type 1, while "ib01" binds
  // to the given network. The network id written here matters later: 0 selects every switch
  // adapter and ANY_NETWORK selects by network type.
  const char* name = r._name.c_str();
  if (!*name) {
    u._network_type = r._network_type;
    u._network_id = r._network_type == 0 ? network_id : VtNetworkUsage::ANY_NETWORK;
  } else if (strcasecmp(name, "sn_all") == 0) {
    u._network_type = 0;
    u._network_id = 0;
  } else if (strcasecmp(name, "sn_single") == 0 || (strlen(name) >= 4 && strncasecmp(name, "ib", 2) == 0)) {
    u._network_type = 0;
    u._network_id = network_id;
  } else if (strcasecmp(name, "multilink") == 0 || strcasecmp(name, "ml0") == 0) {
    u._network_type = 2;
    u._network_id = VtNetworkUsage::ANY_NETWORK;
  } else {
    u._network_type = 1;
    u._network_id = VtNetworkUsage::ANY_NETWORK;
  }
}

// Null for an adapter of another kind, and for an index without an adapter, so callers skip it.
// The cast relies on the sub type test before it.
VtSwitchAdapter* switchAdapter(cmMachine* m, int i) {
  VtAdapter* a = m->adapter(i);
  return a && a->sub_type() == VT_TYPE_SWITCH_ADAPTER ? static_cast<VtSwitchAdapter*>(a) : nullptr;
}

bool userSpace(const VtNetworkUsage& u) { return u._mode != 0; }

int32_t windowsFor(const VtNetworkUsage& u, int32_t tasks) { return VtSwitchAdapter::windowsOf(u, tasks); }

// The ready switch adapters a user-space usage holds windows on: every one for network id
// 0, none for any network, else the first of that network id when it is ready.
template <class F>
void forUsageAdapters(cmMachine* m, const VtNetworkUsage& u, F f) {
  // A usage bound to any network holds no preemption windows, so such usages drop out of the
  // window counts altogether.
  if (u._network_id == VtNetworkUsage::ANY_NETWORK) return;
  for (int i = 0; i < m->adapterCount(); ++i) {
    VtSwitchAdapter* a = switchAdapter(m, i);
    if (!a) continue;
    if (u._network_id == 0) {
      if (a->isReady()) f(a);
    } else if (a->networkId() == u._network_id) {
      if (a->isReady()) f(a);
      // The search ends at the first adapter of that network even when it is not ready; a second
      // adapter on the same network is not tried.
      return;
    }
  }
}

// Narrows the 64-bit window sums for messages and 32-bit parameters by clamping: 2147483648
// becomes 2147483647 and does not wrap to a negative number.
int32_t sat(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

void lockMachine(cmMachine* m, const char* who) {
  dprintfx(D_MACHINE_LOCK, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
  m->writeLock(who);
  dprintfx(D_MACHINE_LOCK, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void unlockMachine(cmMachine* m, const char* who) {
  m->unlock(who);
  dprintfx(D_MACHINE_LOCK, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

}  // namespace

// Appends usages to the vector and returns that same vector; entries already in it stay. The
// objects are created with new and nothing here deletes them, so they pass to whoever owns the
// vector's contents. A null step adds nothing.
Vector<VtNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* step, Vector<VtNetworkUsage*>& usages,
                                                   uint64_t network_id) {
  if (!step) return usages;
  const char* sid = step->id().c_str();
  if (step->adapterReqCount() > 0) {
    UiList<AdapterReq>::cursor_t c = nullptr;
    int32_t index = 0;
    for (int i = 0; i < step->adapterReqCount(); ++i) {
      AdapterReq* r = step->adapterReqs().list().next(c);
      if (!r) continue;
      auto* u = new VtNetworkUsage();
      bindUsage(*r, network_id, *u);
      u->_mode = r->_mode;
      u->_protocol = r->_protocol;
      // Windows are counted for user-space modes only; mode 0 gets 0 whatever the requirement
      // says.
      u->_windows = r->_mode != 0 ? r->_windows : 0;
      u->_instances = r->_instances;
      u->_exclusive = r->_exclusive ? 1 : 0;
      // Counts the requirements used and not the loop index, so a null entry leaves no gap: with
      // the second of three missing, the indexes are 0 and 1.
      u->_req_index = index++;
      usages.insert(u);
      dprintfx(D_WINDOWS, "Step %s has adapter requirement. Build network usage, %s\n", sid, u->to_string().c_str());
    }
  } else if (step->jobType() == 1) {
    // A step of job type 1 without adapter requirements gets this single usage with no windows.
    // Other job types without requirements get none.
    auto* u = new VtNetworkUsage();
    u->_network_type = 1;
    u->_mode = 0;
    u->_protocol = string("mpi");
    u->_instances = 1;
    u->_windows = 0;
    u->_req_index = 0;
    usages.insert(u);
    dprintfx(D_WINDOWS, "Step %s no adapter requirement. Build network usage, %s\n", sid, u->to_string().c_str());
  }
  return usages;
}

// The window functions below test this first, since a step without user-space usages has no
// windows to lend or borrow.
bool cmStep::hasUserSpaceUsage() {
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c))
    if (userSpace(*u)) return true;
  return false;
}

namespace {
// The adapters a usage is taken on or given back to: every switch adapter for network id
// 0, the first adapter of its network type for any network, else the first switch adapter
// of that network id.
template <class F>
void forNetworkAdapters(cmMachine* m, const VtNetworkUsage& u, F f) {
  // Unlike forUsageAdapters, this does not ask whether an adapter is ready, and it also serves
  // usages bound to any network.
  if (u._network_id == 0) {
    for (int i = 0; i < m->adapterCount(); ++i)
      if (VtSwitchAdapter* a = switchAdapter(m, i)) f(a);
  } else if (u._network_id == VtNetworkUsage::ANY_NETWORK) {
    for (int i = 0; i < m->adapterCount(); ++i) {
      VtAdapter* a = m->adapter(i);
      // Adapter managers are passed over, and the first real adapter of the network type takes the
      // whole usage.
      if (a && a->sub_type() != VT_TYPE_ADAPTER_MANAGER && a->networkTypeCode() == u._network_type) {
        f(a);
        return;
      }
    }
  } else {
    for (int i = 0; i < m->adapterCount(); ++i) {
      VtSwitchAdapter* a = switchAdapter(m, i);
      if (a && a->networkId() == u._network_id) {
        f(a);
        return;
      }
    }
  }
}
}  // namespace

// Takes the step's usages on one machine. giveBackNetwork chooses adapters by the same helper, so
// both reach the same ones. resume_used_resources and preempt_used_resources call the pair with
// the machine's write lock held.
void cmStep::useNetwork(cmMachine* m, int32_t tasks) {
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c))
    forNetworkAdapters(m, *u, [&](VtAdapter* a) { a->useNetwork(*u, tasks); });
}

void cmStep::giveBackNetwork(cmMachine* m, int32_t tasks) {
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c))
    forNetworkAdapters(m, *u, [&](VtAdapter* a) { a->releaseNetwork(*u, tasks); });
}

// Works in two parts. It first gives the usages back to the adapters, unless the release is
// exclusive or the windows were given back before. Then, if _windows_releasable is set, it settles
// the count of free preempted windows per adapter from three numbers: o, the step's own windows;
// v, the preempted windows it uses itself; and r, those of its windows that its preemptor uses.
void cmStep::releaseNetwork(cmMachine* m, int32_t tasks, bool exclusive_release) {
  const char* sid = id().c_str();
  cmModel* cmp = cmModel::themodel;
  // True for a step that was preempted before, or whose resources are released, under the backfill
  // scheduler. It matters only in the case below where r and v are both 0.
  const bool p = cmp && cmp->scheduler && cmp->scheduler->kind() == SchedulerBase::BACKFILL &&
                 (previousState() == PREEMPTED || _preempt_released);
  dprintfx(D_WINDOWS,
           "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
           sid, m->name().c_str(), tasks, exclusive_release ? 1 : 0);
  struct Counts {
    int64_t r = 0, o = 0, v = 0;
  };
  // The window table in adapter order.
  SimpleVector<VtSwitchAdapter*> order(0, 2);
  std::map<VtSwitchAdapter*, Counts> table;
  // r and v are read before the loop below calls releaseNetwork on the adapters, so they show the
  // state before this release.
  if (_windows_releasable) {
    for (int i = 0; i < m->adapterCount(); ++i) {
      VtSwitchAdapter* a = switchAdapter(m, i);
      if (!a || !a->isReady()) continue;
      order.insert(a);
      Counts& k = table[a];
      if (_preempted_window_steps.size() > 0) k.v = a->windowIds().getUsingPreemptedWindowCount(id());
      if (!_preemptor_id.empty())
        k.r = a->windowIds().getPreemptingUsingPreemptedWindowCount(_preemptor_id, id());
    }
  }
  const bool release = !exclusive_release && _preempted_windows;
  auto onSwitch = [&](VtSwitchAdapter* a, const VtNetworkUsage& u) {
    if (release) {
      a->releaseNetwork(u, tasks);
      dprintfx(D_WINDOWS, "cmStep::releaseNetwork on adapter(%s) networkID(%llu) release task num(%d)\n",
               a->adapterName().c_str(), static_cast<unsigned long long>(a->networkId()), tasks);
    }
    // The windows are summed even when nothing is given back to the adapter, because the
    // settlement below needs o in both cases. Several usages on one adapter add up.
    if (a->isReady() && userSpace(u) && _windows_releasable) {
      auto it = table.find(a);
      if (it != table.end()) it->second.o += windowsFor(u, tasks);
    }
  };
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c)) {
    dprintfx(D_WINDOWS, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", u->_protocol.c_str(),
             static_cast<unsigned long long>(u->_network_id));
    if (u->_network_id == 0) {
      for (int i = 0; i < m->adapterCount(); ++i)
        if (VtSwitchAdapter* a = switchAdapter(m, i)) onSwitch(a, *u);
    } else if (u->_network_id == VtNetworkUsage::ANY_NETWORK) {
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtAdapter* a = m->adapter(i);
        if (!a || a->sub_type() == VT_TYPE_ADAPTER_MANAGER || a->networkTypeCode() != u->_network_type) continue;
        if (release) {
          a->releaseNetwork(*u, tasks);
          dprintfx(D_WINDOWS, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n",
                   a->adapterName().c_str(), tasks);
        }
        break;
      }
    } else {
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtSwitchAdapter* a = switchAdapter(m, i);
        if (a && a->networkId() == u->_network_id) {
          onSwitch(a, *u);
          break;
        }
      }
    }
  }
  if (!_windows_releasable) return;
  for (int i = 0; i < order.size(); ++i) {
    VtSwitchAdapter* a = order[i];
    const Counts& k = table[a];
    // An adapter on which the step has no windows of its own is left alone, whatever r and v say.
    if (k.o == 0) continue;
    VtWindowIds& w = a->windowIds();
    const char* an = a->adapterName().c_str();
    // No preemptor uses this step's windows, but the step runs on v windows of steps it preempted.
    // Those become free preempted windows again and the step leaves the list of users.
    if (k.r == 0 && k.v > 0) {
      w.changeFreePreemptedWindowCount(k.v);
      w.removePreemptingStep(id());
      dprintfx(D_WINDOWS,
               "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, remove step %s from preempting using window list.\n",
               an, sat(k.v), sid);
    } else if (k.r == 0) {
      // Nobody borrows in either direction. If the step's windows were already given up, its o
      // windows are taken out of the free preempted count, the amount emptyPreemptedStep or
      // userSuspendStep adds.
      if (p && !_preempted_windows) {
        w.changeFreePreemptedWindowCount(-k.o);
        dprintfx(D_WINDOWS, "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                 an, sat(k.o));
      }
    } else if (k.v == 0) {
      // The preemptor uses r of the step's windows, so the other o - r are what leaves the free
      // count. With o = 6 and r = 4 it drops by 2; with r above o it does not change.
      int64_t d = k.o > k.r ? k.o - k.r : 0;
      w.changeFreePreemptedWindowCount(-d);
      w.removePreemptingWindowElement(_preemptor_id, id());
      dprintfx(D_WINDOWS,
               "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, erase step %s from preemptor %s list.\n",
               an, sat(d), sid, _preemptor_id.c_str());
    } else {
      // The step sits in the middle of a chain: it uses v windows and its preemptor uses r of its
      // own. The smaller of the two passes to the preemptor. The free count gains what is left of
      // v and loses the part of o that was not lent. With r = 2, v = 5 and o = 4, transfer is 2
      // and increase is 3 - 2 = 1. The increase can be negative.
      int64_t transfer = k.r < k.v ? k.r : k.v;
      int64_t increase = (k.v > k.r ? k.v - k.r : 0) - (k.o > k.r ? k.o - k.r : 0);
      w.changeFreePreemptedWindowCount(increase);
      w.transferPreemptingWindowList(_preemptor_id, id(), sat(transfer));
      dprintfx(D_WINDOWS,
               "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, transfer %d window count to %s\n",
               an, sat(increase), sat(transfer), _preemptor_id.c_str());
    }
  }
}

namespace {
// For each machine of the step's nodes and each ready adapter of its user-space usages:
// f(machine, adapter, windows).
template <class F>
void forStepWindows(cmStep* s, F f) {
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = s->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      int32_t n = cmStep::tasksOnMachine(node, a->attribute);
      // The callback gets the machine and a second function that runs through its adapters. The
      // caller can therefore take the machine's lock around the whole run, as userSuspendStep
      // does. An adapter used by two usages is reported twice, once with the windows of each.
      f(m, [&](auto g) {
        ContextList<VtNetworkUsage>::cursor_t c = nullptr;
        while (VtNetworkUsage* u = s->networkUsages().list().next(c))
          if (userSpace(*u)) forUsageAdapters(m, *u, [&](VtSwitchAdapter* ad) { g(ad, windowsFor(*u, n)); });
      });
    }
  }
}
}  // namespace

namespace {
const char* const suspend_who = "void cmStep::userSuspendStep()";
}  // namespace

// Adds the step's windows to the free preempted count of its adapters, one machine at a time under
// that machine's lock. Without user-space usages nothing is locked.
void cmStep::userSuspendStep() {
  if (!hasUserSpaceUsage()) return;
  forStepWindows(this, [&](cmMachine* m, auto each) {
    lockMachine(m, suspend_who);
    each([&](VtSwitchAdapter* a, int32_t w) {
      a->windowIds().changeFreePreemptedWindowCount(w);
      dprintfx(D_SUSPEND, "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on network %s\n",
               id().c_str(), w, a->adapterName().c_str());
    });
    unlockMachine(m, suspend_who);
  });
}

// Puts the windows of a preempted step into the free preempted count. preemptedStepStarted is its
// opposite and walks the same adapters with the same amounts, so a step that uses 4 windows twice
// on one adapter adds 8 here and hands 8 to preemptedStepStart there.
void cmStep::emptyPreemptedStep() {
  if (!hasUserSpaceUsage()) return;
  dprintfx(D_WINDOWS, "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free window.\n",
           id().c_str());
  forStepWindows(this, [&](cmMachine*, auto each) {
    each([&](VtSwitchAdapter* a, int32_t w) {
      a->windowIds().changeFreePreemptedWindowCount(w);
      dprintfx(D_WINDOWS,
               "cmStep::emptyPreemptedStep: on network %s, increase %d window count in free preempted window count.\n",
               a->adapterName().c_str(), w);
    });
  });
}

void cmStep::preemptedStepStarted() {
  if (!hasUserSpaceUsage()) return;
  dprintfx(D_WINDOWS, "cmStep::preemptedStepStarted: preempted Step %s start.\n", id().c_str());
  forStepWindows(this, [&](cmMachine*, auto each) {
    each([&](VtSwitchAdapter* a, int32_t w) {
      a->windowIds().preemptedStepStart(w);
      dprintfx(D_WINDOWS,
               "cmStep::preemptedStepStarted: on network %s, decrease %d window count in free preempted window count.\n",
               a->adapterName().c_str(), w);
    });
  });
}

namespace {
// Picks the coscheduled members that are PREEMPTED and have _preempted_windows at 0, meaning that
// their windows were given back. A preempted member that still holds its windows is passed over,
// as its windows are not part of the free preempted count. The two functions below share this
// filter, so they act on the same members while states do not change in between.
template <class F>
void forPreemptedCoscheduled(cmStep* s, F f) {
  cmJob* job = s->_job;
  if (!job) return;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* m = job->getFirstCoscheduleStep(cur); m; m = job->getNextCoscheduleStep(cur))
    if (m->state() == Step::PREEMPTED && m->_preempted_windows == 0) f(m);
}
}  // namespace

void cmStep::emptyPreemptedStepOnCoscheduleStep() {
  forPreemptedCoscheduled(this, [](cmStep* m) { m->emptyPreemptedStep(); });
}

void cmStep::preemptedStepStartOnCoscheduleStep() {
  forPreemptedCoscheduled(this, [](cmStep* m) { m->preemptedStepStarted(); });
}

// Cancels the borrowing of a step that was starting on preempted windows. The borrowed windows
// return to the free preempted count, and the steps it preempted are handed to other, or left with
// an empty preemptor id when other is null.
void cmStep::removeStartingPreemptingStep(cmStep* other) {
  static const char* const who = "void cmStep::removeStartingPreemptingStep(cmStep*)";
  string new_preemptor = other ? other->id() : string("");
  // _preempting_windows is cleared at the end, so a second call stops here and does not return the
  // windows twice.
  if (_preempting_windows == 0 || state() == PREEMPTED) return;
  const bool us = hasUserSpaceUsage();
  if (us) {
    dprintfx(D_WINDOWS,
             "cmStep::removeStartingPreemptingStep: Using preempted window resources starting step unassign.\n");
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = node->machines().list().next(uc)) {
        cmMachine* m = dynamic_cast<cmMachine*>(a->object);
        if (!m) continue;
        lockMachine(m, who);
        for (int i = 0; i < m->adapterCount(); ++i) {
          VtSwitchAdapter* ad = switchAdapter(m, i);
          if (!ad) continue;
          // The count is read before removePreemptingStep drops the step's entry. Readiness is not
          // asked, so windows borrowed on an adapter that has since gone down are returned too.
          int32_t c = ad->windowIds().getUsingPreemptedWindowCount(id());
          if (c != 0) {
            ad->windowIds().changeFreePreemptedWindowCount(c);
            ad->windowIds().removePreemptingStep(id());
          }
        }
        unlockMachine(m, who);
      }
    }
  }
  cmModel* c = cmModel::themodel;
  for (int i = 0; c && i < _preempted_window_steps.size(); ++i) {
    string sid = _preempted_window_steps[i];
    // A preempted step that no longer exists is skipped; one that is found gives its reference
    // back straight after the change.
    if (cmStep* s = c->global_steppath.find(&sid)) {
      s->_preemptor_id = new_preemptor;
      s->rel_ref(who);
    }
  }
  // The list is passed on before it is cleared below. It goes to other only when this step has
  // user-space usages, while the preemptor ids above change in either case.
  if (us && other) other->_preempted_window_steps.insert(_preempted_window_steps);
  _preempted_window_steps.clear();
  _preempting_windows = 0;
}

// Answers 0 in a single case: this step is PREEMPTED, its preemptor still exists and has not
// ended, and the preemptor still lists it among the steps whose windows it took. Otherwise there
// is nothing to wait for and the answer is 1.
int cmStep::preemptedStepStartable() {
  static const char* const who = "bool cmStep::preemptedStepStartable()";
  if (state() != PREEMPTED) return 1;
  cmModel* c = cmModel::themodel;
  if (!c) return 1;
  string pid = _preemptor_id;
  cmStep* p = c->global_steppath.find(&pid);
  if (!p) return 1;
  int ok = 1;
  int st = p->state();
  if (st != REMOVED && st != CANCELED && st != COMPLETE_PENDING && st != COMPLETED &&
      p->_preempted_window_steps.locate(id(), 0) >= 0) {
    dprintfx(D_ALWAYS,
             "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's preemptor in state %s\n",
             id().c_str(), stateName(st));
    ok = 0;
  }
  // Reached whenever the preemptor was found, with either answer, so the reference from find is
  // given back on both.
  p->rel_ref(who);
  return ok;
}

// The members start together, so one that must wait for its preemptor holds back the group.
// Without a job the answer is 1.
int cmStep::coscheduleStepStartable() {
  cmJob* job = _job;
  if (!job) return 1;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* m = job->getFirstCoscheduleStep(cur); m; m = job->getNextCoscheduleStep(cur))
    if (!m->preemptedStepStartable()) return 0;
  return 1;
}

// ---- rebuilding the window hand-over after a restart ----

namespace {

// For one adapter: r is what the preemptor still needs, o the step's own windows, and v what the
// steps it preempted provide. 64-bit sums leave room for many usages.
struct WindowCounts {
  int64_t r = 0, o = 0, v = 0;
};

// The window table of one rebuild, in the order its adapters were met.
struct WindowTable {
  // The map is sorted by pointer; this list keeps the order in which adapters were met, so the
  // updates and messages follow the machines.
  SimpleVector<VtSwitchAdapter*> order{0, 2};
  std::map<VtSwitchAdapter*, WindowCounts> counts;
  WindowCounts& add(VtSwitchAdapter* a) {
    auto it = counts.find(a);
    if (it == counts.end()) {
      order.insert(a);
      it = counts.emplace(a, WindowCounts()).first;
    }
    return it->second;
  }
  // Does not create an entry, unlike add. Adapters on which the step has no windows thus stay out
  // of the table, and what the preemptor or the preempted steps hold there is ignored.
  WindowCounts* find(VtSwitchAdapter* a) {
    auto it = counts.find(a);
    return it == counts.end() ? nullptr : &it->second;
  }
};

bool matches(const VtNetworkUsage& u, const VtSwitchAdapter* a) {
  return u._network_id == 0 || u._network_id == a->networkId();
}

// f(machine, adapter, windows) for the step's user-space windows on each ready switch
// adapter of its machines (only the given one when set) whose startd has reported (or, for
// a single machine, that machine regardless).
template <class F>
void windowsOnMachines(cmStep* s, cmMachine* only, F f) {
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = s->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      // In a rebuild of the whole step, machines that have not reported are left out; they are
      // handled at their own report. When a machine is given, that machine alone counts and its
      // flag is not asked.
      if (!m || (only && m != only) || (!only && !m->flag_is_set(cmMachine::STEPS_RECOVERED))) continue;
      int32_t n = cmStep::tasksOnMachine(node, a->attribute);
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtSwitchAdapter* ad = switchAdapter(m, i);
        if (!ad || !ad->isReady()) continue;
        int64_t w = 0;
        ContextList<VtNetworkUsage>::cursor_t c = nullptr;
        while (VtNetworkUsage* u = s->networkUsages().list().next(c))
          if (userSpace(*u) && matches(*u, ad)) w += windowsFor(*u, n);
        // Called also with 0 windows, so a callback that must not react to that has to test it, as
        // the first one in recoverWindows does.
        f(m, ad, w);
      }
    }
  }
}

}  // namespace

// Decides for release, resume and rebuild alike whether a preempted step holds on to its windows.
// Without a model the answer is false.
bool cmStep::keepsPreemptedWindows() {
  cmModel* c = cmModel::themodel;
  return c && c->preemption_support == 3;
}

void cmStep::recoveryStepWindowResources() { recoverWindows(nullptr, "void cmStep::recoveryStepWindowResources()"); }

// The null test is needed because recoverWindows takes a null machine to mean the whole step.
void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* machine) {
  if (machine) recoverWindows(machine, "void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine*)");
}

// Rebuilds the window counts of a step that was preempted or that preempted others. It sums the
// step's own windows per adapter, then the preemptor's open need, then what the preempted steps
// provide, and finally writes the result to the adapters. Steps that keep their windows when
// preempted need none of this.
void cmStep::recoverWindows(cmMachine* only, const char* who) {
  if (keepsPreemptedWindows()) return;
  const int st = state();
  const bool preempted = st == PREEMPTED || st == PREEMPT_PENDING;
  if (!(preempted || _preempted_window_steps.size() > 0) || !hasUserSpaceUsage()) return;
  cmModel* c = cmModel::themodel;
  if (!c) return;
  const char* sid = id().c_str();
  cmStep* preemptor = nullptr;
  if (preempted && !_preemptor_id.empty()) {
    string pid = _preemptor_id;
    preemptor = c->global_steppath.find(&pid);
  }
  // A step that is itself preempted is treated as a victim even if it has a list of preempted
  // steps, so v stays 0 for it.
  const bool is_preemptor = !preempted && _preempted_window_steps.size() > 0;

  // The step's machines, each once, locked for the whole rebuild.
  SimpleVector<cmMachine*> locked(0, 2);
  if (!only) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = node->machines().list().next(uc)) {
        cmMachine* m = dynamic_cast<cmMachine*>(a->object);
        // Two nodes of the step may share a machine. The locate test keeps it from being locked
        // twice, as it is unlocked once at the end.
        if (m && locked.locate(m, 0) < 0) {
          lockMachine(m, who);
          locked.insert(m);
        }
      }
    }
  }

  WindowTable table;
  // Own windows; a machine that has not reported yet finishes the work at its report.
  if (!only) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = node->machines().list().next(uc)) {
        cmMachine* m = dynamic_cast<cmMachine*>(a->object);
        // The same flag makes windowsOnMachines skip these machines, so their windows are not
        // counted now and again at the report.
        if (!m || m->flag_is_set(cmMachine::STEPS_RECOVERED)) continue;
        dprintfx(D_WINDOWS, "Adding step %s to preemption_recovery_steps_list.\n", sid);
        // The list entry holds this reference; preempt_used_resources drops it when it removes the
        // step from the list.
        get_ref();
        UiList<cmStep>::cursor_t lc = nullptr;
        m->preemption_recovery_steps_list.insert_last(this, lc);
      }
    }
  }
  windowsOnMachines(this, only, [&](cmMachine* m, VtSwitchAdapter* ad, int64_t w) {
    if (w == 0) return;
    table.add(ad).o += w;
    dprintfx(D_WINDOWS, "%s: Step %s, add %d window to USING on machine %s network %s.\n", who, sid, sat(w),
             m->name().c_str(), ad->adapterName().c_str());
  });

  // What the preemptor still needs of this step's windows.
  if (preemptor) {
    // The step locks here and below are taken inside the machine locks, one at a time, and
    // released before the next.
    preemptor->writeLock(who, __LINE__);
    windowsOnMachines(preemptor, only, [&](cmMachine* m, VtSwitchAdapter* ad, int64_t w) {
      WindowCounts* k = table.find(ad);
      if (!k) return;
      // The open need is what the preemptor wants minus the preempted windows it is already
      // recorded as using: 8 wanted and 3 in use leave r = 5.
      k->r += w;
      k->r -= ad->windowIds().getUsingPreemptedWindowCount(preemptor->id());
      dprintfx(D_WINDOWS, "%s: Step %s's Preemptor %s, residual %d window need Step %s to fill in on machine %s network %s.\n",
               who, sid, preemptor->id().c_str(), sat(k->r), sid, m->name().c_str(), ad->adapterName().c_str());
    });
    preemptor->unlock(who, __LINE__);
  }

  // What the steps it preempted provide.
  if (is_preemptor) {
    for (int i = 0; i < _preempted_window_steps.size(); ++i) {
      string vid = _preempted_window_steps[i];
      cmStep* v = c->global_steppath.find(&vid);
      if (!v) continue;
      v->writeLock(who, __LINE__);
      windowsOnMachines(v, only, [&](cmMachine* m, VtSwitchAdapter* ad, int64_t w) {
        WindowCounts* k = table.find(ad);
        if (!k) return;
        k->v += w;
        dprintfx(D_WINDOWS, "%s: Step %s's preempted step provide %d window on machine %s network %s\n", who, sid,
                 sat(k->v), m->name().c_str(), ad->adapterName().c_str());
      });
      v->unlock(who, __LINE__);
      v->rel_ref(who);
    }
  }

  for (int i = 0; i < table.order.size(); ++i) {
    VtSwitchAdapter* ad = table.order[i];
    const WindowCounts& k = table.counts[ad];
    if (k.o == 0) continue;
    // d is the part of the step's windows not covered by those it took from others, and the
    // smaller of r and o then comes off for the preemptor. For a preempted step with o = 8, v = 0
    // and r = 5, d is 8, 3 windows become free and 5 are recorded as used below. With o = 4 and r
    // = 6 nothing is free and 4 are used.
    const int64_t d = k.o > k.v ? k.o - k.v : 0;
    const int64_t free = k.r < k.o ? d - k.r : d - k.o;
    ad->windowIds().changeFreePreemptedWindowCount(free);
    dprintfx(D_WINDOWS, "%s: Step %s free %d window on preempted free window conut on network %s\n", who, sid,
             sat(free), ad->adapterName().c_str());
    // Recorded under the preemptor's id, with this step as the lender, and limited to the windows
    // this step really has.
    if (k.r > 0 && preemptor) {
      const int64_t used = k.r < k.o ? k.r : k.o;
      ad->windowIds().setPreemptingStepUsedPreemptedWindow(preemptor->id(), id(), sat(used));
      dprintfx(D_WINDOWS, "%s: Step %s using %d preempted free count from it's preempted step on network %s\n", who,
               sid, sat(used), ad->adapterName().c_str());
    }
  }

  // Unlocked in the reverse order of locking. In a rebuild for one machine the list is empty,
  // since no machine was locked here.
  for (int i = locked.size() - 1; i >= 0; --i) unlockMachine(locked[i], who);
  if (preemptor) preemptor->rel_ref(who);
}
