// preempt/PreemptContainers.h: the preemption coordinator's two records. A starter
// (StartingCMStepContainer) is a step the backfill scheduler starts, or resumes, once the
// steps it preempts are gone; a victim (PreemptPendingCMStepContainer) is a step preempted
// for one or more starters. They are linked by positions in the coordinator's containers
// (JobStartPreemptCollection): a starter keeps victim-set positions, a victim keeps
// starting-list positions, and every link is kept on both sides. Every operation runs
// under the coordinator's lock.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "core/string.h"
#include "util/Vector.h"

class cmStep;
class StartingCMStepContainer;
class PreemptPendingCMStepContainer;

// Orders victims by the address of their steps: two containers of one step are equal.
struct lt_pp_container_p {
  bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

typedef std::list<StartingCMStepContainer*> StartingList;                                 // owns
typedef std::set<PreemptPendingCMStepContainer*, lt_pp_container_p> PreemptPendingSet;    // owns
typedef std::vector<PreemptPendingCMStepContainer*> ToBePreemptedList;                    // does not own
typedef StartingList::iterator StartingPosition;
typedef PreemptPendingSet::iterator PreemptPendingPosition;

class StartingCMStepContainer {
 public:
  // accountingMethod: a PreemptResourcesTracker::_backfill_preempt_method, TERMINATE for a
  // fresh start, SUSPEND for a resume.
  StartingCMStepContainer(cmStep* s, int32_t method, int32_t created)
      : step(s), accountingMethod(method), createdAt(created) {}
  StartingCMStepContainer(const StartingCMStepContainer&) = delete;
  StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

  // 1 when the starter no longer waits: its step is Idle or Preempted, and every victim,
  // direct and indirect, counts as preempted (a scale-across starter: its scale-across
  // independence flag alone).
  int isIndependent();
  int isIndependentDirectly();
  int isIndependentIndirectly();
  // Takes the victim out of indirectDependencies (logged whether found or not).
  void removeIndirectDependency(PreemptPendingPosition victim);
  // Drops every direct victim that counts as preempted: out of the coordinator's victim
  // set and freed, its indirect preemptors told first.
  void removePreemptSuccessDirectDependencies();
  // Detaches the starter (at its own starting-list position) from all its victims and
  // empties both lists; preempted direct victims are dropped, the others stay in the set
  // without a direct preemptor.
  void removeAllDependencies(StartingPosition self);
  // Write locks on the steps of the direct victims (never the indirect ones), skipping the
  // given step, whose lock the caller holds; released in the same order.
  void lock_p_steps(cmStep* skip);
  void unlock_p_steps(cmStep* skip);
  // Write lock on the starter's own step unless it is the given one.
  void lock_step(cmStep* skip);
  void unlock_step(cmStep* skip);
  // The ids of the direct victims, in the order they were added.
  void buildPreemptWaitList(Vector<string>* out);
  // Logs the starter and its victims (category 0x100000, when 0x120000 is enabled).
  void print();

  cmStep* step;
  std::list<PreemptPendingPosition> directDependencies;
  std::list<PreemptPendingPosition> indirectDependencies;
  int32_t accountingMethod;
  int32_t createdAt;
};

class PreemptPendingCMStepContainer {
 public:
  // preemptMethod values (the class rule's PreemptMethod).
  enum { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

  // A victim of the step with no preemptor (its direct preemptor the end of the
  // coordinator's starting list), not preempted, method suspend, not queued.
  explicit PreemptPendingCMStepContainer(cmStep* s);
  virtual ~PreemptPendingCMStepContainer() = default;
  PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
  PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

  // The tracker's method for what the victim gives back: SUSPEND for a suspension,
  // TERMINATE for every other method.
  virtual int getPreemptMethod();
  // Its preemption or end was reported, or its step is Preempted, Completed, Removed,
  // Canceled, Vacated or Terminated (Rejected and Not Run do not count).
  virtual bool isPreempted();
  // Its step is Pending or Running.
  virtual bool isPreemptable();

  bool hasDirectPreemptor();
  void removeDirectDependency();
  // Erases an entry of indirectPreemptors, by its place there or by the starter's position.
  void removeIndirectDependency(std::list<StartingPosition>::iterator entry);
  void removeIndirectDependency(StartingPosition starter);
  // Takes the victim (at its own victim-set position) out of every indirect preemptor's
  // dependencies, then empties indirectPreemptors.
  void removeIndirectPreemptorDependencies(PreemptPendingPosition self);
  void lock_step();
  void unlock_step();
  // Sends the victim's order by preemptMethod, under its step's write lock: suspend
  // (preempt order 95), vacate, remove, system hold, user hold (terminate orders). A
  // Starting or Resume Pending victim is put on the coordinator's to-be-preempted list
  // instead; one neither Pending nor Running gets nothing (logged). requester (may be
  // null) becomes the step's preempted-by text, else its direct preemptor's id.
  void preempt(const char* requester);
  void print();

  cmStep* step;
  StartingPosition directPreemptor;
  std::list<StartingPosition> indirectPreemptors;
  uint8_t preempted = 0;
  int32_t preemptMethod = SUSPEND;
  uint8_t queuedForPreemption = 0;
};
