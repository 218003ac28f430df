// backfill/SchedWindow.h: a data-staging schedule window, the future slot reserved for a
// step: its start, its expected end and the solution found for the step at its start.
// Reference counted; the window list of DstgSchedHelper holds one reference. A window is
// assigned its step at creation and keeps it until destroyed; the step's window is found
// through SchedWindow::of.
#pragma once

#include <cstdint>
#include <list>

#include "cm/backfill/ResourceConsumers.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "sync/Semaphore.h"

class Accumulator;
class Step;
class cmMachine;
class cmStep;
class SchedWindowAllocation;

class SchedWindow {
 public:
  SchedWindow();
  explicit SchedWindow(cmStep* step);
  // start = start; end = start + the step's expected remaining wall clock.
  SchedWindow(cmStep* step, long start);
  SchedWindow(const SchedWindow&) = delete;
  SchedWindow& operator=(const SchedWindow&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Reference count 0, no step, name "No Name", start, end and creation time now, no
  // solution.
  void initSchedWindow();
  // 1: the step (one reference) is the window's; 0 (logged): the window has one already.
  int assignStep(cmStep* step);
  // 1 when a step was assigned: it loses its window and its reference.
  int unassignStep();
  // The solution: a reference on the new one, the old one released.
  void accumulator(Accumulator* solution);
  Accumulator* accumulator() const { return _solution; }

  cmStep* step() const { return _step; }
  const string& name() const { return _name; }
  long start() const { return _start; }
  void start(long t) { _start = t; }
  long end() const { return _end; }
  long creationTime() const { return _creation; }

  // The step's window, or null.
  static SchedWindow* of(const cmStep* step);

  // The host-list entries of the step that the window's placements put there: the last
  // placement's entries are replaced by the new ones (never appended a second time); the
  // entries the user or the staging scheduler wrote stay.
  void replacePlacedHosts(Step& step, const SimpleVector<string>& names);
  int32_t placedHosts() const { return _placed_count; }

  // The allocation that places the window now (set and cleared by the allocation).
  SchedWindowAllocation* allocation = nullptr;

 protected:
  virtual ~SchedWindow();

 private:
  Semaphore _lock{1, 0, 0};
  int32_t _count = 0;
  cmStep* _step = nullptr;
  string _name;
  long _start = 0;
  long _end = 0;
  long _creation = 0;
  Accumulator* _solution = nullptr;
  int32_t _placed_from = 0;    // first host-list entry of the last placement
  int32_t _placed_count = 0;   // how many it added
};

// The window's claim in the resource-time model: one per placement. It enters the model
// only when placed (recordUsage) and leaves it when destroyed.
class SchedWindowAllocation : public ResourceAllocation {
 public:
  // Space index -1, start time 0 (the window's start is used); one reference on the window.
  explicit SchedWindowAllocation(SchedWindow* window);
  ~SchedWindowAllocation() override;

  // The window's end, 0 without window.
  long expectedEndTime() override;
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;
  const char* name() override;

  // Finds the window's place: a virtual space at its start and a solution of its step
  // there. 1 placed, 0 not (no space, no solution, or the fast-path interrupt).
  int computeNewStartTime();
  // Into the model (machines' window lists, the resource allocation list, the
  // availability space) and out of it again (its space too, when above V0).
  void recordUsage();
  void removeUsage();

  SchedWindow* window() const { return _window; }
  // The window allocations that use the machine.
  static std::list<SchedWindowAllocation*>& allocationsOn(const cmMachine* machine);

 private:
  SchedWindow* _window;
  bool _recorded = false;
};

// Kind 5: a window allocation's consumer; its span begins at the allocation's space.
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
 public:
  explicit ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* allocation);

  long getStartTime() override;
  long getExpectedEndTime() override { return _end; }
  using ResourceUpdatingContainer::decreaseVirtualResources;
  using ResourceUpdatingContainer::increaseVirtualResources;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override;
  int type() override { return SCHED_WINDOW_ALLOCATION; }
  void dprintfMe() override;
  cmStep* occupantStep() override;
  ResourceAllocation* allocation() override { return _allocation; }
  int32_t firstCoveredSpace() override { return _allocation->space_index; }

 private:
  void apply(int first, int last, bool take);
  SchedWindowAllocation* _allocation;
  long _end;
  int32_t _method = PreemptResourcesTracker::TERMINATE;
};
