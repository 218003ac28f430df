// A schedule window's claim in the backfill model, and its consumer.
#include <unordered_map>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "model/Task.h"
#include "sync/Clock.h"

namespace {

Hard* hard() {
  return cmDispatch::thedispatch ? dynamic_cast<Hard*>(cmDispatch::thedispatch->dispatcher()) : nullptr;
}

std::unordered_map<const cmMachine*, std::list<SchedWindowAllocation*>>& machine_lists() {
  static auto* lists = new std::unordered_map<const cmMachine*, std::list<SchedWindowAllocation*>>();
  return *lists;
}

// Applies f to every machine of every node of the step.
template <class F>
void each_machine(cmStep* step, F f) {
  // A machine listed under several nodes is visited once for each. recordUsage may thus enter an
  // allocation twice on one machine, which does no harm because std::list::remove drops every
  // equal entry.
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc))
      if (cmMachine* m = dynamic_cast<cmMachine*>(a->object)) f(m);
  }
}

// The vector map of an Idle step is rebuilt when machines were added or changed since; so is
// that of an application step parked Not Queued until its inbound staging step has run,
// whose window is placed all the same.
void refresh_vector_map(Hard* h, cmStep* s) {
  // Steps in other states keep the map they have. A map whose time equals that of the domain
  // change counts as stale, since equal times can't show which came first.
  if (s->state() != Step::IDLE && s->state() != Step::NOT_QUEUED) return;
  int32_t machines = cmModel::themodel ? cmModel::themodel->machine_count : 0;
  if (s->_vector_map_machine_count < machines || s->recreate_step_vector > 0 ||
      s->_vector_map_time <= h->machineDomainChangeTime())
    h->create_vector_map(s);
}

}  // namespace

// ---- SchedWindowAllocation ----

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* window) : _window(window) {
  space_index = -1;
  start_time = 0;
  if (_window) {
    _window->get_ref("SchedWindowAllocation");
    _window->allocation = this;
  }
}

SchedWindowAllocation::~SchedWindowAllocation() {
  // Comes first because it needs the window and its step to find the machines, and because the
  // consumer holds a bare pointer to this allocation.
  removeUsage();
  if (_window) {
    if (_window->allocation == this) _window->allocation = nullptr;
    _window->rel_ref("SchedWindowAllocation");
  }
}

long SchedWindowAllocation::expectedEndTime() { return _window ? _window->end() : 0; }

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
  return new ResourceUpdatingSchedWindowAllocationContainer(this);
}

const char* SchedWindowAllocation::name() { return _window ? _window->name().c_str() : "No Name"; }

std::list<SchedWindowAllocation*>& SchedWindowAllocation::allocationsOn(const cmMachine* machine) {
  // operator[] makes an empty list for a machine not seen before, so callers can add or remove
  // without a check.
  return machine_lists()[machine];
}

// Tries to place the step at the window's start and returns 1 only when a solution was stored in
// the window. The virtual space is kept in space_index for the next call, and the caller's range
// is put back on success and failure alike.
int SchedWindowAllocation::computeNewStartTime() {
  Hard* h = hard();
  cmStep* s = _window ? _window->step() : nullptr;
  if (!h || !s) return 0;
  refresh_vector_map(h, s);
  VirtualSpaces* vs = virtual_spaces();
  int32_t saved_first = vs->first(), saved_last = vs->last();
  long start = _window->start();
  const char* sid = s->id().c_str();
  int placed = 0;
  dprintfx(D_NEGOTIATE, "DSTG: (%s) searchStartTime=%d\n", sid, static_cast<int>(start));
  if (space_index < 0) {
    dprintfx(D_NEGOTIATE, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", static_cast<int>(start), sid,
             vs->time(0));
    space_index = h->addVirtualSpace(start);
  }
  // V0 stands for the current time and can't be the window's own, so an index of 0 is turned back
  // into -1; the next call then asks for a space again.
  if (space_index < 1) {
    dprintfx(D_ALWAYS, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
             static_cast<int>(start), sid, vs->time(0));
    if (space_index == 0) space_index = -1;
  } else {
    // A space kept from an earlier call may have been overtaken by the clock: if it stands at 1000
    // and V0 is now at 1000 or later, it is moved to the window's start. A negative result leaves
    // the index as it was.
    if (vs->time(space_index) <= vs->time(0)) {
      dprintfx(D_NEGOTIATE, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n", sid,
               static_cast<int>(start), vs->time(0));
      int moved = h->moveVirtualSpace(space_index, start);
      if (moved >= 0) space_index = moved;
    }
    dprintfx(D_NEGOTIATE, "DSTG: %s will be scheduled in V%d at %d\n", sid, space_index, vs->time(space_index));
    vs->setRange(space_index, space_index);
    Accumulator* solution = h->schedule_step(s, 0);
    // An interrupt drops a solution already found: its reference is released, the reexamine flag
    // is set, and the null pointer leads into the failure branch, so the result is 0.
    if (solution && h->fastPathInterruptPending()) {
      solution->rel_ref("fastPath interrupt");
      solution = nullptr;
      h->setReexamine(true);
      dprintfx(D_NEGOTIATE,
               "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for Dstg job.)\n");
    }
    if (!solution) {
      dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", sid, static_cast<int>(start),
               vs->time(0));
    } else {
      // The window takes its own reference, so the one from schedule_step can be released below
      // while the solution lives on.
      _window->accumulator(solution);
      Task* master = s->masterTask();
      // Only when the master task's staging node is the master or all nodes are the chosen
      // machines written into the step's host list, in place of those from the last placement.
      if (master && (master->dstgNode() == Task::DSTG_NODE_MASTER || master->dstgNode() == Task::DSTG_NODE_ALL)) {
        SimpleVector<string> names(0, 5);
        for (int n = 0; n < solution->max_nodes; ++n) {
          UiList<Machine_Allocation>::cursor_t c = nullptr;
          while (Machine_Allocation* a = solution->runlist(n).next(c))
            if (a->machine) names.insert(a->machine->name());
        }
        _window->replacePlacedHosts(*s, names);
      }
      dprintfx(D_NEGOTIATE, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", sid, static_cast<int>(start),
               space_index, vs->time(0));
      solution->rel_ref("SchedWindowAllocation::computeNewStartTime");
      placed = 1;
    }
  }
  vs->setRange(saved_first, saved_last);
  return placed;
}

// A second call does nothing until removeUsage has cleared _recorded. The container takes the
// resources first and is then handed to the availability space, where removeUsage finds it to give
// them back; without such a space it is deleted here.
void SchedWindowAllocation::recordUsage() {
  if (_recorded || !_window) return;
  if (cmStep* s = _window->step()) each_machine(s, [this](cmMachine* m) { allocationsOn(m).push_back(this); });
  ResourceAllocationList::instance().append(this);
  _recorded = true;
  ResourceUpdatingContainer* c = createResourceUpdatingContainer();
  c->decreaseVirtualResources();
  Hard* h = hard();
  if (ClusterAvailabilityVSpace* cas = h ? h->getClusterAvailabilityVSpace() : nullptr)
    cas->addResourceContainer(c);
  else
    delete c;
}

// Doesn't test _recorded, because a space from computeNewStartTime must go even when the usage was
// never recorded; the destructor relies on that.
void SchedWindowAllocation::removeUsage() {
  if (_window && _window->step())
    each_machine(_window->step(), [this](cmMachine* m) { allocationsOn(m).remove(this); });
  ResourceAllocationList::instance().remove(this);
  if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) {
    int i = cas->findSchedWindowAllocationContainer(this);
    if (i >= 0) {
      // The claim goes back before the consumer goes.
      cas->consumer(i)->increaseVirtualResources();
      cas->removeResourceContainer(i);
    }
  }
  _recorded = false;
  if (space_index > 0) {
    if (Hard* h = hard()) h->removeVirtualSpace(space_index);
    space_index = -1;
  }
}

// ---- ResourceUpdatingSchedWindowAllocationContainer ----

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(
    SchedWindowAllocation* allocation)
    : _allocation(allocation), _end(allocation->expectedEndTime()) {}

// Read from the window at each call, whereas _end was copied when the container was built.
long ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
  SchedWindow* w = _allocation->window();
  return w ? w->start() : static_cast<long>(Clock::now());
}

cmStep* ResourceUpdatingSchedWindowAllocationContainer::occupantStep() {
  SchedWindow* w = _allocation->window();
  return w ? w->step() : nullptr;
}

const char* ResourceUpdatingSchedWindowAllocationContainer::name() { return _allocation->name(); }

// Taking and giving back go through the same _method over the given range, so that one undoes the
// other. An inactive container or one without a step changes nothing.
void ResourceUpdatingSchedWindowAllocationContainer::apply(int first, int last, bool take) {
  cmStep* step = occupantStep();
  if (!active || !step) return;
  VirtualSpaces* vs = virtual_spaces();
  int32_t saved_first = vs->first(), saved_last = vs->last();
  vs->setRange(first, last);
  if (take)
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(
        step, static_cast<PreemptResourcesTracker::_backfill_preempt_method>(_method));
  else
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(
        step, static_cast<PreemptResourcesTracker::_backfill_preempt_method>(_method));
  vs->setRange(saved_first, saved_last);
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources(int first, int last) {
  apply(first, last, true);
}

void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources(int first, int last) {
  apply(first, last, false);
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name(), static_cast<int>(_end),
           static_cast<int>(getStartTime()));
}
