// multicluster/MoveJob.h: the move order (143) the central manager sends to the schedd of a
// job that an administrator asked to move to another cluster (vtmovejob).
//
// The order carries the request record (job, target cluster) to the job's schedd, which
// hands the job to the other cluster's inbound schedd and answers one int only once that
// is decided (docs/wire.md "Moving a job to another cluster"): MOVED, the other cluster
// stored it and the steps' Removed reports follow (the steps stay marked as being moved
// until they come); NOT_MOVED or NOT_KNOWN, the job stays with this cluster and the steps
// are put back at once. After a failed attempt the order is sent again up to RETRY_LIMIT
// times while the schedd is marked up; then it is given up (2512-021) and the steps are put
// back.
//
// Putting back takes "Update Queues" (write) and one step's write lock at a time.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"
#include "util/Vector.h"

class cmMachine;
class cmStep;
class VtMoveJobParms;

class MoveJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 143;
  static constexpr int RETRY_LIMIT = 3;
  // The schedd's answer.
  enum : int32_t { NOT_MOVED = 0, MOVED = 1, NOT_KNOWN = 2 };
  // The step flag word's being-moved bit.
  static constexpr uint32_t BEING_MOVED = 0x2;

  // Takes parms (deleted with the order) and one reference on each step.
  MoveJobOutboundTransaction(VtMoveJobParms* parms, cmMachine* schedd, Vector<cmStep*>& steps);
  ~MoveJobOutboundTransaction() override;

  void do_command() override;
  int reInit(int) override;

  int retryCount() const { return _retry_count; }
  // The answer read from the schedd; -1 before one was read.
  int32_t answer() const { return _answer; }
  const VtMoveJobParms& parms() const { return *_parms; }

  // Puts every step back as it was before the move was asked: out of its queues, the
  // being-moved mark cleared, an idle step that holds no other hold counted again in its
  // user, group and class records, back into the queues of its state.
  static void putBack(Vector<cmStep*>& steps, const char* who);

 private:
  VtMoveJobParms* _parms;
  cmMachine* _schedd;
  string _schedd_host;
  int _retry_count = 0;
  int32_t _answer = -1;
  Vector<cmStep*> _steps{0, 5};
};
