// backfill/ClusterAvailabilityVSpace.h: the cluster availability space. It holds every
// occupant of the cluster as a consumer, sorted by expected end time, and a cursor into
// that order: moving the cursor forward gives back the resources of the consumers passed,
// moving it back takes them again. Dereferencing an iterator moves the cursor and tries
// the step there, so a lower-bound binary search finds the first consumer index at which
// the step fits.
//
// ClusterAvailabilityVSpace is the form over virtual spaces: moving its cursor also moves
// the current virtual space in time. The process holds at most one, made on first use in a
// backfill pass (Hard::getClusterAvailabilityVSpace) and deleted at the pass end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "cm/backfill/ResourceConsumers.h"

class Accumulator;
class Hard;
class cmReservation;
class cmStep;
class ClusterAvailabilitySpace;

// A random-access position in a space; dereferencing moves the space's cursor there and
// answers whether the step has a solution (0 or 1).
class ClusterAvailabilitySpaceIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = int;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = int;

  ClusterAvailabilitySpaceIter() = default;
  ClusterAvailabilitySpaceIter(ClusterAvailabilitySpace* space, int32_t index) : _space(space), _index(index) {}

  int32_t index() const { return _index; }
  int operator*() const;
  ClusterAvailabilitySpaceIter& operator++() { ++_index; return *this; }
  ClusterAvailabilitySpaceIter operator++(int) { ClusterAvailabilitySpaceIter t = *this; ++_index; return t; }
  ClusterAvailabilitySpaceIter& operator--() { --_index; return *this; }
  ClusterAvailabilitySpaceIter operator--(int) { ClusterAvailabilitySpaceIter t = *this; --_index; return t; }
  ClusterAvailabilitySpaceIter& operator+=(difference_type d) { _index += static_cast<int32_t>(d); return *this; }
  ClusterAvailabilitySpaceIter& operator-=(difference_type d) { _index -= static_cast<int32_t>(d); return *this; }
  ClusterAvailabilitySpaceIter operator+(difference_type d) const { return {_space, _index + static_cast<int32_t>(d)}; }
  ClusterAvailabilitySpaceIter operator-(difference_type d) const { return {_space, _index - static_cast<int32_t>(d)}; }
  difference_type operator-(const ClusterAvailabilitySpaceIter& o) const { return _index - o._index; }
  bool operator==(const ClusterAvailabilitySpaceIter& o) const { return _index == o._index; }
  bool operator!=(const ClusterAvailabilitySpaceIter& o) const { return _index != o._index; }
  bool operator<(const ClusterAvailabilitySpaceIter& o) const { return _index < o._index; }

 private:
  ClusterAvailabilitySpace* _space = nullptr;
  int32_t _index = 0;
};

class ClusterAvailabilitySpace {
 public:
  static constexpr int32_t NO_SOLUTION = 100000000;

  explicit ClusterAvailabilitySpace(Hard* scheduler);
  ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
  ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;
  virtual ~ClusterAvailabilitySpace();

  // retrieveResourceContainers, then the cursor before every consumer.
  virtual void initialize();
  // Forward: each consumer passed gives its resources back (whole span); backward: each
  // takes them again.
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
  virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { _current = it.index(); }
  virtual void setStep(cmStep* step) { _step = step; }
  virtual cmStep* getStep() { return _step; }
  // The cursor back before every consumer (-1).
  virtual void reset();
  // Drops the kept solution.
  virtual void resetSchedulingState();
  // 1 when the step has a solution at the current index (a solution kept at that index is
  // reused); the lowest index with a solution keeps its solution.
  virtual int solutionExistsAtCurrentIndex();
  virtual void retrieveResourceContainers() = 0;
  virtual void freeAllocatedData();
  virtual void addResourceContainer(ResourceUpdatingContainer*) {}

  // One try of the step in the current range of virtual spaces: the scheduler's
  // schedule_step(step, 0); the caller gets the solution's reference.
  virtual Accumulator* trySchedule();
  // The pass's fast-path interrupt is pending: every move and test is then a no-op.
  virtual bool interruptPending();

  ClusterAvailabilitySpaceIter iter(int32_t index) { return {this, index}; }
  ClusterAvailabilitySpaceIter begin() { return {this, 0}; }
  ClusterAvailabilitySpaceIter end() { return {this, _consumer_count}; }
  // Lower-bound search for a solution over [lo, hi): the first probed index with one, hi
  // when none; the probes of the search are counted in probes().
  int32_t findEarliestSolution(int32_t lo, int32_t hi);
  // The same first index for a feasibility that only grows with the index, found from lo
  // up: probes at lo, lo + 2, lo + 6, lo + 14 ... until one has a solution, then the
  // lower-bound search between it and the probe before. The cursor travels about twice the
  // distance from lo to the result instead of half the range and back, and the step is
  // tried about 2 log2(result - lo + 1) times: cheaper where the result lies near lo, as
  // the top-dog search's mostly does.
  int32_t findEarliestSolutionFromLow(int32_t lo, int32_t hi);
  // From index from, the first consumer whose expected end plus duration passes limit;
  // the consumer count when none does.
  int32_t nextInterference(int32_t from, long duration, long limit);
  // Each consumer's line and the totals (category 0x100000).
  void printResourceContainers();

  int32_t consumerCount() const { return _consumer_count; }
  ResourceUpdatingContainer* consumer(int32_t i) const { return _consumers[i]; }
  bool empty() const { return _empty; }
  int32_t currentIndex() const { return _current; }
  int32_t lastTestedIndex() const { return _last_tested; }
  int32_t solutionIndex() const { return _solution_index; }
  long solutionTime() const { return _solution_time; }
  Accumulator* solution() const { return _solution; }
  // Takes the kept solution away (the caller gets its reference); the index stays.
  Accumulator* takeSolution();
  int32_t probes() const { return _probes; }
  Hard* scheduler() const { return _scheduler; }

 protected:
  // Deletes every consumer and the kept solution.
  void deleteConsumers();
  // Installs a sorted set of consumers.
  void storeConsumers(std::vector<ResourceUpdatingContainer*>& found);

  // The consumers from..to (from <= to) give their resources back (forward) or take them
  // again, one by one in index order, under setCurrentIndex's logs.
  virtual void moveConsumers(int32_t from, int32_t to, bool forward);
  // Cache hints for the consumers ahead of consumer j in a walk that ends at index to.
  void prefetchAhead(int32_t j, int32_t to) const;
  std::vector<ResourceUpdatingContainer*> _consumers;   // sorted by expected end, owned
  bool _empty = true;
  cmStep* _step = nullptr;
  int32_t _current = -1;
  int32_t _last_tested = -1;
  int32_t _solution_index = NO_SOLUTION;
  long _solution_time = 0;
  Accumulator* _solution = nullptr;
  Hard* _scheduler;
  int32_t _consumer_count = 0;
  int32_t _probes = 0;
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
 public:
  explicit ClusterAvailabilityVSpace(Hard* scheduler);
  ~ClusterAvailabilityVSpace() override;

  // The current virtual space (the current range's first index) moves to the consumer's
  // end time.
  void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
  // Moves the cursor to it and the current virtual space to new_time (-1: consumer it's
  // expected end, V0's time before every consumer), applying in that space alone every
  // consumer that ends or starts between the two times.
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it, long new_time);
  // Rebuild from the start coordinator's starting steps, the running steps of the global
  // step index, the resource allocation list and the active reservations.
  void retrieveResourceContainers() override;
  // Forgets the allocation consumers only.
  void freeAllocatedData() override;
  // The step is tried in every space it would overlap from the current one on, so a
  // future start never runs into a claim that begins while it runs.
  Accumulator* trySchedule() override;
  // Sorts the consumer in by its end (behind equal ends); one starting after V0 is also an
  // allocation consumer.
  void addResourceContainer(ResourceUpdatingContainer* c) override;
  // Drops consumer i without giving anything back: 1, or 0 when i is out of range.
  virtual int removeResourceContainer(int i);
  virtual int findStartingCMStepContainer(cmStep* step);
  virtual int findCMStepContainer(cmStep* step);
  virtual int findCMReservationContainer(ResourceAllocation* allocation);
  virtual int findTopDogContainer(TopDog* td);
  // A reservation consumer whose allocation belongs to the reservation and starts at its
  // start time.
  virtual int findCMReservationContainer(cmReservation* reservation);
  virtual int findSchedWindowAllocationContainer(ResourceAllocation* allocation);
  // Scanning back from the last consumer, the first whose expected end is at or before t;
  // -1 when none.
  virtual int computeIndexAtTime(long t);

  const std::vector<ResourceUpdatingContainer*>& allocationConsumers() const { return _allocation_consumers; }

  // The one space of the process, or null.
  static ClusterAvailabilityVSpace* current() { return _the_space; }

 private:
  friend class Hard;
  int findOf(int type, cmStep* step, ResourceAllocation* allocation);

  std::vector<ResourceUpdatingContainer*> _allocation_consumers;   // not owned
  int32_t _copied = 0;
  int32_t _found = 0;
  static ClusterAvailabilityVSpace* _the_space;
};
