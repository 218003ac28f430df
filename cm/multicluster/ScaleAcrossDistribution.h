// multicluster/ScaleAcrossDistribution.h: on the scale-across main cluster, a scale-across
// job's distribution to the local clusters that are to run parts of its step: the clusters
// chosen and marked SENT in the step's arrival states (distribute_job, insert_sending_list),
// the order to the job's schedd to pass the job on (DistributeJobOutboundTransaction, 173)
// and the schedd's report that it could not (DistributeFailInboundTransaction, 183). The wire
// forms are in docs/wire.md, "Scale-across distribution".
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "util/Vector.h"

class cmJob;
class cmStep;
class VtMCluster;

// Debug categories of these lines.
constexpr uint64_t D_SA_DISTRIBUTE = 0x20000;       // "SA: " distribution and arrival lines
constexpr uint64_t D_SA_REASONS = 0x100000;         // the reasons a cluster is not sent the job
constexpr uint64_t D_SA_DISTRIBUTE_FAIL = 0x20000000000ULL;   // the 183 trace line

namespace ScaleAcrossDistribution {

// The job's first step is sent to the clusters its cluster information names (every
// scale-across local cluster for none or "any"): the usable ones become SENT, the others
// get a reason on the step. When any is sent, the order goes to the job's schedd and the
// step's arrival timer starts (SCALE_ACROSS_TIMEOUT). Without a schedd machine the
// clusters just marked SENT go back to NOT_SENT with a reason, so no one waits for them.
// The caller holds the configuration lock for read and none of the step's locks.
void distribute_job(cmJob* job);

// The cluster is added to names and marked SENT when it is up and contacted and not
// already SENT, RECEIVED or TIMEOUT; otherwise a reason (down, contact unknown) and, when
// it has no entry, NOT_SENT. The caller holds the step's "_scale_across_lock" exclusive.
void insert_sending_list(cmStep* step, VtMCluster* c, Vector<string>& names);

// The handler of 183 for the command table, null for any other code.
CommandHandler commandHandler(int32_t code);

}  // namespace ScaleAcrossDistribution

// The distribute order (173) to the job's schedd: the job id and the cluster names. An
// answer other than 0 returns the named clusters to NOT_SENT (postRetry). Tried at most
// four times; after that the arrival time-out decides.
class DistributeJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 173;
  static constexpr int RETRY_LIMIT = 3;

  // Holds a reference on the job; copies the names.
  DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& names, const string& schedd_host);
  ~DistributeJobOutboundTransaction() override;

  void do_command() override;
  int reInit(int attempt) override;

  const Vector<string>& names() const { return _names; }
  int retries() const { return _retry_count; }

 private:
  cmJob* _job;
  string _job_id;
  string _step_id;   // the job's first step, looked up again by id for an answer
  string _schedd_host;
  Vector<string> _names{0, 5};
  int _retry_count = 0;
};

// The schedd's report that it could not pass a step's job to a cluster (183): step id,
// reason (1: try again later; any other: failed), cluster name; answered 1. Taken only
// from this cluster's schedd of the step's job (the proven peer machine); any other
// sender is logged and dropped.
class DistributeFailInboundTransaction : public InboundTransAction {
 public:
  static constexpr int CODE = 183;
  static constexpr int REASON_RETRY = 1;

  using InboundTransAction::InboundTransAction;
  // Runs without the run-control token.
  void set_thread_control() override;
  void do_command() override;
};
