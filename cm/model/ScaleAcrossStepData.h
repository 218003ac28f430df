// model/ScaleAcrossStepData.h: a scale-across step's side of the exchange with the other
// clusters: per cluster the arrival state of the step's job (ScaleAcrossClusterStates of
// StepCluster entries), the step's one-shot timer and event that wake whoever waits for
// the clusters' answers, and the queue of Meta messages received for the step. The step
// owns it (cmStep::getScaleAcross); what the scale-across scheduling keeps beside it
// (cluster resources, local solutions) is the layer above's, held as an owned
// ScaleAcrossSchedulingPart.
//
// Lock order: the step's lock, then the step's "_scale_across_lock", then a cluster's
// "cluster_cm_lock" (shared, for its flag tests); the event's own mutex is taken last and
// alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/string.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"
#include "sync/Timer.h"

class Context;
class VtMCluster;
class cmStep;

// Debug category of the scale-across lines ("SA: ").
constexpr uint64_t D_SCALE_ACROSS = 0x20000;

// The arrival state of a step's job at one cluster. NOT_FOUND: the cluster has no entry.
enum ArrivalState : int32_t { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
// "NOT_SENT", "SENT", "RECEIVED", "TIMEOUT"; "NOT_FOUND" for any other value.
const char* arrivalStateName(int state);

// One cluster of a step's list and its state; holds one reference on the cluster.
class StepCluster {
 public:
  StepCluster(VtMCluster* cluster, ArrivalState state);
  ~StepCluster();
  StepCluster(const StepCluster&) = delete;
  StepCluster& operator=(const StepCluster&) = delete;

  VtMCluster* cluster() const { return _cluster; }
  ArrivalState state() const { return _state; }
  void set_state(ArrivalState s) { _state = s; }

 private:
  VtMCluster* _cluster;
  ArrivalState _state;
};

// The step's one-shot timer: posts the step's event when it expires; running while armed.
// It keeps its deadline for the wait's log line.
class ScaleAcrossTimer : public Timer {
 public:
  // Arms the timer for seconds (replacing a pending expiry) to post event.
  void start(int32_t seconds, Event* event);
  // Whole seconds until expiry; 0 when not armed.
  int32_t remainingSeconds() const;

 private:
  std::atomic<int64_t> _deadline_ms{0};
};

// The clusters of one step and their states, in the order they were added (one entry per
// cluster). The list is guarded by the step's "_scale_across_lock": changes with it held
// exclusive (the caller's, unless said otherwise), isPending shared.
class ScaleAcrossClusterStates {
 public:
  ScaleAcrossClusterStates(Semaphore* lock, Event* event, ScaleAcrossTimer* timer, const string& name);
  ~ScaleAcrossClusterStates();   // deletes the entries (their cluster references)
  ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
  ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

  // ---- the caller holds the lock ----
  // The cluster's state; NOT_FOUND when it has no entry (or for no cluster).
  ArrivalState state(VtMCluster* c) const;
  // Sets the cluster's state, appending an entry (a reference on c) when it has none.
  // Logs the change unless it goes from NOT_SENT to NOT_SENT.
  void state(VtMCluster* c, ArrivalState s);
  int count() const { return static_cast<int>(_entries.size()); }
  // Deletes every entry (releasing its cluster reference).
  void clear() { _entries.clear(); }
  StepCluster* entry(int i) const { return _entries[static_cast<size_t>(i)].get(); }
  // Reports (the caller holds the lock exclusive). Each accepts SENT and TIMEOUT only
  // (post: RECEIVED; postRetry: NOT_SENT; postFailure: TIMEOUT), logs a refusal otherwise,
  // and in every case posts the event, so a waiter wakes. A null cluster only wakes.
  void post(VtMCluster* c);
  void postRetry(VtMCluster* c);
  void postFailure(VtMCluster* c);

  // ---- without the lock ----
  // Blocks until the event is posted (a report or the timer's expiry), then clears it.
  void wait();
  // Every SENT entry becomes TIMEOUT; the down thread is started for each such cluster
  // (VtNetProcess::startClusterDownThread) once the lock is released.
  void timeout();
  // Some entry is SENT (the lock shared).
  bool isPending();

  // The timer armed for seconds to post the event, logged "Timer started".
  void startTimer(int32_t seconds);
  // The timer disarmed, logged "Timer canceled".
  void cancelTimer();
  bool timerRunning() const { return _timer->pending() != 0; }
  // The event posted (when not posted) and marked not posted: any waiter wakes and the
  // event is left re-armed.
  void clearEvent();

  Semaphore& lock() { return *_lock; }
  Event& event() { return *_event; }
  const string& name() const { return _name; }

 private:
  // Index of c's entry, or -1.
  int find(VtMCluster* c) const;
  // post/postRetry/postFailure: accepted (SENT or TIMEOUT) moves to `to`.
  void report(VtMCluster* c, const char* op, ArrivalState to);

  Semaphore* _lock;
  Event* _event;
  ScaleAcrossTimer* _timer;
  string _name;
  std::vector<std::unique_ptr<StepCluster>> _entries;
};

// What the scale-across scheduling (the layer above the model) keeps for a step besides
// the states; deleted with the step's data.
class ScaleAcrossSchedulingPart {
 public:
  virtual ~ScaleAcrossSchedulingPart() = default;
};

// The tasks by which a step is counted on the scale-across main cluster, where its user,
// group, user-in-class and class records count it and no machine does: a scale-across
// step's total over its clusters (the one its record carries, else the one its placement
// made); any other step, or one whose data holds no total, the tasks of its nodes' machine
// entries. Its start and its end read the same value: the total is set before the step
// starts and its machines stay as they are while it runs.
int32_t mainClusterTasks(cmStep* step);

// The scale-across data of one step (its step variables carry StepVars::SCALE_ACROSS).
class ScaleAcrossStepData {
 public:
  explicit ScaleAcrossStepData(cmStep* step);
  // Releases the queued Meta messages, drops the scheduling part and both state lists,
  // cancels the timer and wakes a waiter (the event posted -1 when not posted).
  ~ScaleAcrossStepData();
  ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
  ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

  cmStep* step() const { return _step; }
  ScaleAcrossClusterStates& arrivalStates() { return _arrival; }
  // The clusters sent a scheduling order in the current pass.
  ScaleAcrossClusterStates& schedulingStates() { return _scheduling; }
  ScaleAcrossTimer& timer() { return _timer; }
  Event& event() { return _event; }

  // A Meta message received for the step joins the queue (its reference passes to the
  // queue); under s's lock exclusive, taken here.
  void queueMetaData(Context* meta, ScaleAcrossClusterStates& s);
  // The oldest received Meta message (its reference passes to the caller), or null; under
  // s's lock exclusive, taken here.
  Context* popMetaData(ScaleAcrossClusterStates& s);
  int queuedMetaData(ScaleAcrossClusterStates& s);

  // The two integers of the scale-across data a step's record carries (40123, 40124).
  int32_t decoded[2] = {0, 0};
  // Node and task totals; the previous T_NOW.
  int32_t total_nodes = 0;
  int32_t total_tasks = 0;
  int32_t previous_t_now = 0;
  // The names of the clusters that got a share when the step was started.
  std::vector<string> assigned_clusters;
  // Set when a start order arrives from the main cluster, cleared when a local solution
  // is made or assigned; the main cluster's dispatch time it carried; the start of the
  // step's last top dog.
  bool start_ordered = false;
  int32_t dispatch_time = 0;
  int32_t previous_top_dog_start = 0;
  std::unique_ptr<ScaleAcrossSchedulingPart> scheduling;

 private:
  cmStep* _step;
  // The event outlives the timer that posts it (members are destroyed in reverse order).
  Event _event;
  ScaleAcrossTimer _timer;
  ScaleAcrossClusterStates _arrival;
  ScaleAcrossClusterStates _scheduling;
  std::deque<Context*> _meta;   // oldest first, one reference each
};
