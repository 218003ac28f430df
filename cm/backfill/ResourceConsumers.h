// backfill/ResourceConsumers.h: what occupies resources in the backfill model's time line.
//
// A ResourceAllocation is a future claim the backfill scheduler placed itself (a top dog, a
// data-staging window, a reservation's slot); it starts at a virtual space and is listed in
// the resource allocation list, whose indexes the virtual-space operations renumber.
// A ResourceUpdatingContainer (a consumer) is the handle through which the availability
// space gives one occupant's resources back (increase) or takes them again (decrease) in a
// range of virtual spaces: a running step, a starting step, a top dog, a reservation, a
// data-staging window or a list of consumers. Consumers are ordered by expected end time.
// Negotiation thread only, inside "serverpath" and "Update Queues".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cm/preempt/PreemptResourcesTracker.h"
#include "core/SimpleVector.h"
#include "core/string.h"

class cmStep;
class TopDog;
class ResourceUpdatingContainer;

class ResourceAllocation {
 public:
  ResourceAllocation() = default;
  ResourceAllocation(const ResourceAllocation&) = delete;
  ResourceAllocation& operator=(const ResourceAllocation&) = delete;
  virtual ~ResourceAllocation() = default;

  // When the claim's resources come free.
  virtual long expectedEndTime() = 0;
  virtual long getStartTime() { return start_time; }
  virtual void setStartTime(long t) { start_time = t; }
  // A new consumer for this allocation, owned by the caller.
  virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;
  // The occupant's name in trace lines (step or reservation name).
  virtual const char* name() = 0;

  // Index of the virtual space at which the claim starts; -1 while kept across passes.
  int32_t space_index = -1;
  long start_time = 0;
};

// The central manager's resource allocation list. Taking an entry out moves the last
// entry into its place.
class ResourceAllocationList {
 public:
  static ResourceAllocationList& instance();

  int32_t count() const { return _list.size(); }
  ResourceAllocation* operator[](int32_t i) const { return _list[i]; }
  void append(ResourceAllocation* a) { _list[_list.size()] = a; }
  // false when the allocation is not listed.
  bool remove(ResourceAllocation* a);
  void removeAt(int32_t i);
  int32_t find(const ResourceAllocation* a) const;
  // Some allocation starts at space k.
  bool anyStartsAt(int32_t k) const;
  // Renumbering: every allocation whose space index is at least k (above k, exactly k)
  // moves by d.
  void shiftFrom(int32_t k, int32_t d);
  void shiftAbove(int32_t k, int32_t d);
  void shiftAt(int32_t k, int32_t d);
  void clear() { _list.resize(0); }

 private:
  SimpleVector<ResourceAllocation*> _list{0, 8};
};

// A resource consumer. Increase means more resources available, decrease fewer. While the
// active flag is 0 the increase and decrease operations change nothing.
class ResourceUpdatingContainer {
 public:
  using Method = PreemptResourcesTracker::_backfill_preempt_method;
  enum Type : int32_t {
    LIST = 0,
    CMSTEP = 1,
    STARTING_CMSTEP = 2,
    TOP_DOG = 3,
    CMRESERVATION = 4,
    SCHED_WINDOW_ALLOCATION = 5,
  };

  ResourceUpdatingContainer() = default;
  ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
  ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;
  virtual ~ResourceUpdatingContainer() = default;

  // Cache hints ahead of a move of this consumer, changing nothing, in stages as the
  // pointers become readable: FETCH_STEP the occupant's record, lock and prepared entries;
  // FETCH_MACHINES the lock's state and the machines (a first move: its node list's first
  // link); FETCH_NODE a first move's node.
  enum FetchStage { FETCH_NODE = 1, FETCH_MACHINES = 2, FETCH_STEP = 3 };
  virtual void prefetchForMove(int /*stage*/) {}
  virtual long getStartTime() = 0;
  // When the resources come free: the ordering key.
  virtual long getExpectedEndTime() = 0;
  // Over the whole span: from firstCoveredSpace() to the last space beginning before the
  // expected end (lastSpaceBefore).
  virtual void increaseVirtualResources();
  virtual void decreaseVirtualResources();
  // Over spaces first .. last, the current range restored afterwards.
  virtual void increaseVirtualResources(int first, int last) = 0;
  virtual void decreaseVirtualResources(int first, int last) = 0;
  virtual const char* name() = 0;
  virtual int type() = 0;
  // One debug line (category 0x100000).
  virtual void dprintfMe() = 0;

  // The occupant the find operations and the sort entries look at: the step of a running,
  // starting or top-dog consumer, the allocation of a top-dog, reservation or window
  // consumer; null where there is none.
  virtual cmStep* occupantStep() { return nullptr; }
  virtual ResourceAllocation* allocation() { return nullptr; }
  // First space of the whole span: 0 for a step that runs or starts now, the allocation's
  // own space for a claim in the future.
  virtual int32_t firstCoveredSpace() { return 0; }

  // The last space a span ending at end covers: the space before the first one (from 0)
  // whose time is at or after end, at least 0; the last space when none is.
  static int32_t lastSpaceBefore(long end);

  int32_t active = 1;
};

// Kind 0: a list of consumers, owned; its whole-span and ranged operations are each
// member's.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingContainerList(long start, long end) : _start(start), _end(end) {}
  ~ResourceUpdatingContainerList() override;

  long getStartTime() override { return _start; }
  long getExpectedEndTime() override { return _end; }
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override { return "ResourceUpdatingContainerList"; }
  int type() override { return LIST; }
  void dprintfMe() override;

  void append(ResourceUpdatingContainer* c) { _members[_members.size()] = c; }
  int32_t size() const { return _members.size(); }
  ResourceUpdatingContainer* member(int32_t i) const { return _members[i]; }

 private:
  SimpleVector<ResourceUpdatingContainer*> _members{0, 4};
  long _start;
  long _end;
};

// Kind 1: a running step (holds a reference on it).
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMStepContainer(cmStep* step, long start, long end, Method method = PreemptResourcesTracker::TERMINATE);
  ~ResourceUpdatingCMStepContainer() override;
  // Made and dropped by the thousand in each preemption attempt: a dropped one's block
  // waits on its thread's free list for the next one made there (sanitized builds use
  // the heap, so that its checks see every block).
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  long getStartTime() override { return _start; }
  long getExpectedEndTime() override { return _end; }
  using ResourceUpdatingContainer::decreaseVirtualResources;
  using ResourceUpdatingContainer::increaseVirtualResources;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override;
  int type() override { return CMSTEP; }
  void dprintfMe() override;
  cmStep* occupantStep() override { return _step; }
  void prefetchForMove(int stage) override;

  cmStep* _step;
  long _end;
  long _start;
  Method _method;
  // The kind of the rule by which the attempt's starter preempts the step, as the
  // retrieval of P_s found it (0 or 1); -1 when not known.
  int32_t _rule_kind = -1;
  // The step's machine entries, read at the first move (a running step's machines do not
  // change within the pass that holds this consumer): its own, or the pass's for the step
  // once shareMove gave it one (the preemption attempts of a pass share them).
  PreemptResourcesTracker::PreparedMove& move() { return _shared_move ? *_shared_move : _move; }
  void shareMove(std::shared_ptr<PreemptResourcesTracker::PreparedMove> m) { _shared_move = std::move(m); }
  // The shared move's pointer first: a cursor move reads it beside the fields above,
  // while the consumer's own move (unused once shared) lies behind.
  std::shared_ptr<PreemptResourcesTracker::PreparedMove> _shared_move;
  // The step's top-dog counter as the retrieval of P_s found it (null for none), for the
  // batched moves that take the step in from its kept part.
  ResourceAmount<int>* _top_dog_counter = nullptr;
  PreemptResourcesTracker::PreparedMove _move;
};

// Running steps' consumers made in place one after the other, for a space that makes them
// by the thousand: one block per space rather than one allocation each, dropped in the
// order made. The storage waits on its thread for the next block (in sanitized builds
// poisoned wherever no consumer lives). Its consumers are never deleted one by one.
// Negotiation thread only.
class CMStepContainerBlock {
 public:
  using Method = PreemptResourcesTracker::_backfill_preempt_method;
  CMStepContainerBlock() = default;
  CMStepContainerBlock(const CMStepContainerBlock&) = delete;
  CMStepContainerBlock& operator=(const CMStepContainerBlock&) = delete;
  ~CMStepContainerBlock();
  // Drops the consumers made so far and makes room for capacity more.
  void reset(size_t capacity);
  // A consumer in the block; null when the block is full.
  ResourceUpdatingCMStepContainer* make(cmStep* step, long start, long end, Method method);
  bool holds(const ResourceUpdatingContainer* c) const {
    const uintptr_t p = reinterpret_cast<uintptr_t>(c), at = reinterpret_cast<uintptr_t>(_at);
    return p >= at && p < at + _size * sizeof(ResourceUpdatingCMStepContainer);
  }
  size_t size() const { return _size; }
  // Drops every consumer made, in the order made (each gives its step's reference and its
  // share of a move back); the storage stays for the next reset.
  void clear();

 private:
  void release();
  ResourceUpdatingCMStepContainer* _at = nullptr;
  size_t _size = 0, _capacity = 0;
};

// Kind 2: a step being started by the start coordinator (no reference: the coordinator
// holds the step while it is registered).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingStartingCMStepContainer(cmStep* step, long start, long end, Method method);

  long getStartTime() override { return _start; }
  long getExpectedEndTime() override { return _end; }
  using ResourceUpdatingContainer::decreaseVirtualResources;
  using ResourceUpdatingContainer::increaseVirtualResources;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override;
  int type() override { return STARTING_CMSTEP; }
  void dprintfMe() override;
  cmStep* occupantStep() override { return _step; }

  cmStep* _step;
  long _start;
  long _end;
  Method _method;
};

// Kind 3: a top dog (not owned); its span begins at the top dog's own space.
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
 public:
  explicit ResourceUpdatingTopDogContainer(TopDog* td, Method method = PreemptResourcesTracker::TERMINATE);

  long getStartTime() override;
  long getExpectedEndTime() override;
  using ResourceUpdatingContainer::decreaseVirtualResources;
  using ResourceUpdatingContainer::increaseVirtualResources;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override;
  int type() override { return TOP_DOG; }
  void dprintfMe() override;
  // The given step's expected end when started at the top dog's start.
  virtual long getExpectedEndTime(cmStep* step);
  cmStep* occupantStep() override;
  ResourceAllocation* allocation() override;
  int32_t firstCoveredSpace() override;

  TopDog* _top_dog;
  Method _method;
};

// Kind 4: a reservation's allocation; owns it when built by the availability space for an
// active reservation (deleted with the consumer), not when the allocation made it.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMReservationContainer(ResourceAllocation* allocation, long end, bool owning);
  ~ResourceUpdatingCMReservationContainer() override;

  long getStartTime() override;
  long getExpectedEndTime() override { return _end; }
  using ResourceUpdatingContainer::decreaseVirtualResources;
  using ResourceUpdatingContainer::increaseVirtualResources;
  void increaseVirtualResources(int first, int last) override;
  void decreaseVirtualResources(int first, int last) override;
  const char* name() override;
  int type() override { return CMRESERVATION; }
  void dprintfMe() override;
  ResourceAllocation* allocation() override { return _allocation; }
  int32_t firstCoveredSpace() override;

  ResourceAllocation* _allocation;
  long _end;
  bool _owning;
};

// Kind 5, the data-staging window's consumer, is declared with its allocation
// (SchedWindow.h).

// The ordering of consumers: a before b exactly when a ends earlier.
struct ResourceUpdatingContainerEndTimeLessThan {
  bool operator()(ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) const {
    return a->getExpectedEndTime() < b->getExpectedEndTime();
  }
};

// The sort entry of the preemption victim ordering, built from a consumer and a position.
struct StepPosition {
  StepPosition(ResourceUpdatingContainer* c, int32_t position);

  ResourceUpdatingContainer* consumer;
  cmStep* step = nullptr;
  int32_t kind;
  int32_t position;
  int32_t extra = 0;
  // Place in the victims' tie-break order (greater_than_heuristic_2), equal places for
  // victims that tie; -1 until the heuristic ranks its positions for a sort.
  int32_t tie = -1;
  // The starter's rule kind for a running-step consumer, as its retrieval found it; -1
  // when not known (every other consumer).
  int32_t rule = -1;
  // The pass's prepared move of a running step's consumer (shared by the pass's
  // attempts), where the ordering keeps what it counts of the step; null for any other.
  PreemptResourcesTracker::PreparedMove* move = nullptr;
};
