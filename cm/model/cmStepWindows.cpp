// cmStep: the adapter windows of a step on its machines, lent to and borrowed from the
// steps of a preemption.
#include <climits>
#include <map>

#include "dispatch/Scheduler.h"
#include "frame/cm.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"

namespace {

constexpr uint64_t D_WINDOWS = 0x20000;
constexpr uint64_t D_SUSPEND = 0x2000000;
constexpr uint64_t D_MACHINE_LOCK = 0x20;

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
  if (u._network_id == VtNetworkUsage::ANY_NETWORK) return;
  for (int i = 0; i < m->adapterCount(); ++i) {
    VtSwitchAdapter* a = switchAdapter(m, i);
    if (!a) continue;
    if (u._network_id == 0) {
      if (a->isReady()) f(a);
    } else if (a->networkId() == u._network_id) {
      if (a->isReady()) f(a);
      return;
    }
  }
}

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

bool cmStep::hasUserSpaceUsage() {
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c))
    if (userSpace(*u)) return true;
  return false;
}

void cmStep::useNetwork(cmMachine* m, int32_t tasks) {
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  while (VtNetworkUsage* u = networkUsages().list().next(c)) {
    if (u->_network_id == 0) {
      for (int i = 0; i < m->adapterCount(); ++i)
        if (VtSwitchAdapter* a = switchAdapter(m, i)) a->useNetwork(*u, tasks);
    } else if (u->_network_id == VtNetworkUsage::ANY_NETWORK) {
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtAdapter* a = m->adapter(i);
        if (a && a->sub_type() != VT_TYPE_ADAPTER_MANAGER && a->networkTypeCode() == u->_network_type) {
          a->useNetwork(*u, tasks);
          break;
        }
      }
    } else {
      for (int i = 0; i < m->adapterCount(); ++i) {
        VtSwitchAdapter* a = switchAdapter(m, i);
        if (a && a->networkId() == u->_network_id) {
          a->useNetwork(*u, tasks);
          break;
        }
      }
    }
  }
}

void cmStep::releaseNetwork(cmMachine* m, int32_t tasks, bool exclusive_release) {
  const char* sid = id().c_str();
  cm* cmp = cm::thecm;
  const bool p = cmp && cmp->scheduler && cmp->scheduler->kind() == Scheduler::BACKFILL &&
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
    if (k.o == 0) continue;
    VtWindowIds& w = a->windowIds();
    const char* an = a->adapterName().c_str();
    if (k.r == 0 && k.v > 0) {
      w.changeFreePreemptedWindowCount(k.v);
      w.removePreemptingStep(id());
      dprintfx(D_WINDOWS,
               "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, remove step %s from preempting using window list.\n",
               an, sat(k.v), sid);
    } else if (k.r == 0) {
      if (p && !_preempted_windows) {
        w.changeFreePreemptedWindowCount(-k.o);
        dprintfx(D_WINDOWS, "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                 an, sat(k.o));
      }
    } else if (k.v == 0) {
      int64_t d = k.o > k.r ? k.o - k.r : 0;
      w.changeFreePreemptedWindowCount(-d);
      w.removePreemptingWindowElement(_preemptor_id, id());
      dprintfx(D_WINDOWS,
               "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, erase step %s from preemptor %s list.\n",
               an, sat(d), sid, _preemptor_id.c_str());
    } else {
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

void cmStep::removeStartingPreemptingStep(cmStep* other) {
  static const char* const who = "void cmStep::removeStartingPreemptingStep(cmStep*)";
  string new_preemptor = other ? other->id() : string("");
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
  cm* c = cm::thecm;
  for (int i = 0; c && i < _preempted_window_steps.size(); ++i) {
    string sid = _preempted_window_steps[i];
    if (cmStep* s = c->global_steppath.find(&sid)) {
      s->_preemptor_id = new_preemptor;
      s->rel_ref(who);
    }
  }
  if (us && other) other->_preempted_window_steps.insert(_preempted_window_steps);
  _preempted_window_steps.clear();
  _preempting_windows = 0;
}

int cmStep::preemptedStepStartable() {
  static const char* const who = "bool cmStep::preemptedStepStartable()";
  if (state() != PREEMPTED) return 1;
  cm* c = cm::thecm;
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
  p->rel_ref(who);
  return ok;
}

int cmStep::coscheduleStepStartable() {
  cmJob* job = _job;
  if (!job) return 1;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* m = job->getFirstCoscheduleStep(cur); m; m = job->getNextCoscheduleStep(cur))
    if (!m->preemptedStepStartable()) return 0;
  return 1;
}
