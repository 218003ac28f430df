// The dispatch-cycle synchronisation of a scale-across installation: the main cluster's pass
// holds its local clusters still, first on the dispatch cycle, then on each scale-across step
// it schedules; a synchronised local cluster decides no scale-across step of its own but
// waits for the main cluster's orders, and answers each synchronise order with a
// MetaResponseSynchronize.
//
// The central manager keeps one state (ClusterSync::instance()), all of it under its lock
// "_scale_across_lock" (read to read, write to change; never held while waiting, never
// together with a step's "_scale_across_lock"):
//   synchronized     main: its local clusters are synchronised in this pass;
//                    local: it follows the main cluster's orders
//   sync step        the step the synchronisation is on (empty: the dispatch cycle)
//   response due     local: a MetaResponseSynchronize is owed
//   cycle states     main: per local cluster the state of this pass's synchronisation
//                    (NOT_SENT, SENT, RECEIVED, TIMEOUT), with an event and a timer
//                    local: the event and timer of the wait for the next order
//   T_NOW            the reference time of the synchronisation
// The timeout T is the configuration's SCALE_ACROSS_TIMEOUT.
//
// The backfill pass drives both sides; what it must supply on a local cluster (the idle
// scale-across steps of the pass, their top dogs, the decision of a step out of turn) comes
// through LocalPass.
#pragma once

#include <ctime>
#include <memory>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "core/string.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"

class MetaOrderSynchronize;
class MetaOrderUnSynchronize;
class VtMCluster;
class cmReservation;
class cmStep;

class ClusterSync {
 public:
  // What a local cluster's backfill pass supplies.
  class LocalPass {
   public:
    virtual ~LocalPass() = default;
    // The idle scale-across step of the id among those the pass collected at its start,
    // with one reference for the caller; null when it is not there.
    virtual cmStep* idleScaleAcrossStep(const string& id) = 0;
    // s has a top-dog entry in this pass.
    virtual bool hasTopDog(cmStep* s) = 0;
    // Takes s's TopDog off the pass's resource allocation list; false when none is listed.
    virtual bool removeTopDogConsumer(cmStep* s) = 0;
    // Sets s's persistent top-dog fudge.
    virtual void setPersistentTopDogFudge(cmStep* s, int seconds) = 0;
    // The step decision and its post-processing on s out of turn, with the queue walk's
    // own arguments.
    virtual void decideStep(cmStep* s, int& walk, time_t& when, cmReservation* reservation) = 0;
    // The pass's queue walk over a queue that holds only s.
    virtual void walkStep(cmStep* s) = 0;
  };

  static ClusterSync& instance();
  ClusterSync();
  ~ClusterSync();
  ClusterSync(const ClusterSync&) = delete;
  ClusterSync& operator=(const ClusterSync&) = delete;

  // ---- the state, each read under the lock (read)
  bool synchronized();
  string syncStep();
  bool responseDue();
  time_t tNow();
  // The cluster's state in this pass's cycle list (NOT_FOUND when it is not listed).
  ArrivalState cycleState(VtMCluster* c);
  // The same with the lock held by the caller.
  bool synchronizedLocked() const { return _synchronized; }
  const string& syncStepLocked() const { return _sync_step; }
  ScaleAcrossClusterStates& cycleStates() { return *_cycle_states; }
  Semaphore& lock() { return _lock; }

  // ---- main cluster
  // The pass's start: the cycle list emptied, then each cluster at which an idle
  // scale-across step has arrived listed NOT_SENT.
  void beginPass(const std::vector<VtMCluster*>& clusters);
  // Without a step: the listed clusters that are up are synchronised on the dispatch cycle
  // and T_NOW is set. With one: the clusters that answered the last synchronisation, each
  // on the step when the step has arrived there, else on the dispatch cycle. Waits at most
  // T/2 for the answers; a cluster that does not answer is TIMEOUT for the rest of the pass.
  void synchronizeWithLocalClusters(cmStep* step);
  // Releases the clusters that answered; no answer is awaited.
  void unsynchronizeWithLocalClusters();
  // A MetaResponseSynchronize from c (the inbound transaction): c answered. False, logged,
  // when c is not listed in this pass.
  bool responseSynchronize(VtMCluster* c);

  // ---- local cluster
  // The orders of the main cluster (the inbound transaction).
  void orderSynchronize(MetaOrderSynchronize* order, VtMCluster* sender);
  void orderUnSynchronize(MetaOrderUnSynchronize* order, VtMCluster* sender);
  // Sends the owed response, when one is owed.
  void respondToMainWithSynchronization();
  // The main cluster whose synchronise order this cluster follows (one reference), or null.
  // Answers given inside the pass go to it directly: the configuration lock, which
  // queueMainCM takes to find the main cluster, comes before the pass's locks.
  VtMCluster* mainCluster();
  // T_NOW of a scheduling aid the main cluster asked for.
  void setTNow(time_t t);
  // The synchronisation dropped when it is still on the step of the id (an order may just
  // have moved it on); true when it was dropped.
  bool dropStepSynchronization(const string& id);
  // Synchronised on the dispatch cycle: waits (at most T) for the next synchronise order;
  // a timeout drops the synchronisation.
  void waitNextScaleAcrossSynchronizeStep();
  // The step of the current synchronisation (one reference) from the pass's idle
  // scale-across steps; null when not synchronised, on the dispatch cycle, or when the
  // step is not among them (the synchronisation is then dropped).
  cmStep* getScaleAcrossSynchronizeStep(LocalPass& pass);
  // The step the local pass must deal with next having reached step (one reference), or
  // null.
  cmStep* getNextScaleAcrossSynchronizeStep(LocalPass& pass, cmStep* step);
  // Called by the local queue walk before it decides step: while synchronised, the steps
  // the main cluster is on further up the queue are decided first.
  void processScaleAcrossSynchronization(LocalPass& pass, cmStep* step, int& walk, time_t& when,
                                         cmReservation* reservation);

  // The end of a local pass, after all its queues: while synchronised, the step the main
  // cluster is on is walked alone, or the next order awaited. Ends when the main cluster
  // unsynchronises or a wait times out.
  void endOfLocalPass(LocalPass& pass);

  // For tests: the state back to its start (not synchronised, nothing listed).
  void reset();

  // The scale-across timeout T in seconds.
  static int timeoutSeconds();

 private:
  // A fresh cycle list; the caller holds the lock (write).
  void newCycleStates();
  // Ends the wait for a step's orders: its timer cancelled, its scheduling states posted.
  static void releaseStep(cmStep* s);

  Semaphore _lock{1, 0, 0};   // "_scale_across_lock"
  bool _synchronized = false;
  string _sync_step;
  bool _response_due = false;
  time_t _t_now = 0;
  VtMCluster* _main = nullptr;   // the synchronise order's sender, one reference
  Event _event;
  ScaleAcrossTimer _timer;
  std::unique_ptr<ScaleAcrossClusterStates> _cycle_states;
};
