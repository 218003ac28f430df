// backfill/ClusterAvailabilityPreemptSpace.h: the availability space of one preemption
// attempt. Its consumers (P_s) are what the step may preempt and what stands in its way:
// the top dogs whose reserved usage overlaps the spaces the step would occupy, the starting
// steps the start coordinator holds back, and the running or terminating steps of the
// global step index, each covered by the step's preempt rules. P_s keeps the order of its
// retrieval (top dogs, starters, running steps); the attempt reorders it before searching.
// Moving the cursor forward releases consumers, moving it back makes them take their
// resources again; the retrieval itself changes no counter. A local object of the attempt,
// negotiation thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "util/Vector.h"

class Hard;
class cmStep;

// What victim disposal decides for a preemption attempt (Hard::disposePreemptVictims).
struct PreemptOutcome {
  int32_t n = 0;                       // victims still to be preempted
  Vector<cmStep*> victims{0, 5};       // running steps to preempt
  Vector<cmStep*> follow{0, 5};        // Preempted members of preempted starting steps
  Vector<cmStep*> recompute{0, 5};     // steps whose top dog was preempted
};

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
 public:
  using Method = PreemptResourcesTracker::_backfill_preempt_method;

  // Step S and the scheduler whose schedule_step makes the solution test; no consumers yet.
  ClusterAvailabilityPreemptSpace(cmStep* step, Hard* scheduler);
  // Releases the kept solution and deletes every consumer; no counter changes, wherever the
  // cursor stands.
  ~ClusterAvailabilityPreemptSpace() override;

  // Builds P_s for the step. The caller holds "JobStartPreemptCollection" for write and the
  // step's lock; the current range of the virtual-space list spans the spaces the step
  // would overlap. On return the same locks are held again (the step's as a promotable read
  // lock) and "global_steppath" is free. A second call discards and rebuilds P_s.
  void retrieveResourceContainers() override;
  // Deletes P_s and resets the scheduling state, as the base does.
  void freeAllocatedData() override;
  // Each consumer's debug line, in P_s order (category 0x100000).
  void printResourceContainers();
  // Whether the running steps' consumers of the next retrieval use the pass's prepared
  // moves (Hard::preemptMoveOf; the default) or moves of their own.
  void setSharedMoves(bool on) { _shared_moves = on; }
  bool sharedMoves() const { return _shared_moves; }
  // The base's walk and order, with consecutive running steps whose moves are prepared
  // moved as one batch (PreemptResourcesTracker::MoveBatch) and every other consumer
  // alone: the counters end as the consumer-by-consumer walk leaves them.
  void moveConsumers(int32_t from, int32_t to, bool forward) override;
  // Whether the cursor batches its moves (the default) or moves consumer by consumer.
  void setBatchedMoves(bool on) { _batched_moves = on; }

  // P_s itself, reordered in place by the victim ordering.
  std::vector<ResourceUpdatingContainer*>* candidates() { return &_consumers; }

  // ---- the rules of the retrieval (HardPreemptSpace.cpp) ----
  // What a running-step screen makes of a member, by its state.
  enum Candidate {
    RUNNING = 0,       // Pending, Running; Starting or Resume Pending not being preempted
    TERMINATING = 1,   // Complete, Reject, Remove or Vacate Pending not being preempted
    ON_PREEMPT_LIST = 2,   // already on its way out through the coordinator
    OTHER_STATE = 3,       // no candidate
  };
  // onToBePreempted: the coordinator's to-be-preempted list holds the step; preemptPending:
  // its preempt-pending set does.
  static Candidate classifyRunningState(int state, bool onToBePreempted, bool preemptPending);
  // The tracker method a candidate is counted in: SUSPEND for a running candidate under a
  // suspend rule (method 0), TERMINATE otherwise.
  static Method trackerMethodFor(Candidate c, int ruleMethod);
  // A starting step's expected end: t0 plus its wall clock hard limit, saturated at
  // 2147483647 when the sum falls below t0.
  static long startingExpectedEnd(long t0, int64_t wallClockHard);
  // A running step's expected end: its recorded hard end, its wall-clock adjustment and 5 s.
  static long runningExpectedEnd(cmStep* step);
  // The first screen a starting step fails, as its log line's format (one %s, the step),
  // or null when it passes the screens before the rule test.
  static const char* startingStepSkip(cmStep* step);
  // The rule kind's letter in the log lines: "A" for kind 0, "E" otherwise.
  static const char* ruleKindText(int kind) { return kind == 0 ? "A" : "E"; }

 private:
  bool _shared_moves = true;
  bool _batched_moves = true;
  // What a batch read of a running step whose move is its consumer's own, for the later
  // batches (the pass's moves keep theirs in the pass's parts). Dropped with P_s.
  PreemptResourcesTracker::KeptParts _kept;
  // The consumers of the running steps that are not coscheduled (P_s holds them by
  // pointer); the others are allocated one by one.
  CMStepContainerBlock _block;
  // Deletes P_s.
  void dropConsumers();
};
