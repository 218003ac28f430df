// model/ScaleAcrossIntake.h: what the intake of received jobs and the step reports ask of
// the scale-across exchange between clusters. The multi-cluster layer implements it and the
// frame installs it (cmModel::installScaleAcrossIntake); without one a scale-across step is
// taken in without its arrival work (logged) and a 181 answer with job maps is refused.
#pragma once

class VtStream;
class cmJob;
class cmStep;
class string;

class ScaleAcrossIntake {
 public:
  virtual ~ScaleAcrossIntake() = default;
  // A new step, entered into global_steppath and not yet queued. The caller holds
  // "Update Queues" and none of the step's locks.
  virtual void newStep(cmStep* step) = 0;
  // A known step of a scale-across job sent again (received), after the known step was
  // updated from it. The caller holds "Update Queues" and none of either step's locks.
  virtual void duplicateStep(cmStep* known, cmStep* received) = 0;
  // The two job-map buffers that follow a job in the answer to the remote send-all (181):
  // 1 read, 0 failed (the caller drops the whole answer).
  virtual int receiveJobMaps(VtStream& stream, cmJob* job) = 0;
  // A distributed copy went back to idle (a vacate): its arrival is reported again. The
  // caller may hold the step's lock; the report is queued, not sent.
  virtual void stepArrived(const string& step_id) = 0;
  // The schedd of a queued scale-across step that is not dispatched went down: the start
  // coordinator gives up what it holds for the step, before the step is queued again. The
  // caller holds "JobStartPreemptCollection" (under the backfill scheduler) and the step's
  // write lock.
  virtual void scheddDown(cmStep* step) = 0;
};
