// backfill/HardScaleAcrossLocal.h: what the backfill pass of a local cluster of a
// scale-across installation gives the synchronisation with the main cluster (ClusterSync):
// the idle scale-across steps of the pass by id, their top dogs, and the decision of a step
// out of turn or alone. Negotiation thread only, inside the pass's locks.
#pragma once

#include <ctime>

#include "cm/multicluster/ClusterSync.h"

class Hard;

class HardLocalPass : public ClusterSync::LocalPass {
 public:
  // deadline: the pass's NEGOTIATOR_CYCLE_TIME_LIMIT deadline (0: none) for walkStep.
  HardLocalPass(Hard& hard, time_t deadline) : _hard(hard), _deadline(deadline) {}

  // From the table Hard::initializeScaleAcrossIdleStepHash filled at the pass start.
  cmStep* idleScaleAcrossStep(const string& id) override;
  bool hasTopDog(cmStep* s) override;
  // The first TopDog of the resource allocation list whose step is s, given back with
  // Hard::removeTopDogConsumer under "JobStartPreemptCollection" and s's promotable lock.
  bool removeTopDogConsumer(cmStep* s) override;
  void setPersistentTopDogFudge(cmStep* s, int seconds) override;
  // Under "JobStartPreemptCollection" and s's promotable read lock, uninterruptible.
  void decideStep(cmStep* s, int& walk, time_t& when, cmReservation* reservation) override;
  // A queue in SYSPRIO order holding s alone, walked without a reservation.
  void walkStep(cmStep* s) override;

 private:
  Hard& _hard;
  time_t _deadline;
};
