// multicluster/ScaleAcrossArrival.h: what a central manager does with a scale-across step
// when its intake takes it in, new or again: the main cluster rebuilds the step's arrival
// states from the cluster list the step came with (reconcileStepClusters, distributing the
// job again when the list is empty); a local cluster reports the arrival of a distributed
// copy to the main cluster's central manager (distributed_step_arrived, a Meta response
// queued to it). Also the job maps that follow a job in the answer to the remote send-all
// (receiveJobMaps), and the cancel or hold of a distributed copy forwarded to the main
// cluster by the user command run against it (process_scale_across_step).
//
// The intake reaches the routines through the model's ScaleAcrossIntake, which the frame
// installs (intake()). The settings they read are taken from the configuration by
// configure(), so that no routine reads the configuration under the queues' locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/string.h"

class VtCluster;
class VtStream;
class ScaleAcrossIntake;
class cmJob;
class cmStep;

namespace ScaleAcrossArrival {

// The step variables' flag of a copy distributed from the main cluster (such a step holds
// no job key either).
constexpr uint32_t DISTRIBUTED_COPY = 0x2000;
// Debug categories: the "SA: " lines, the job maps applied.
constexpr uint64_t D_SA_ARRIVAL = 0x20000;
constexpr uint64_t D_SA_JOB_MAPS = 0x800000000ULL;
// Longest accepted job-map buffer.
constexpr uint32_t MAX_JOB_MAP_BYTES = 16u << 20;

// The settings of the configuration in force: scale-across scheduling, this cluster's name,
// the arrival time-out and RELEASEDIR. The caller holds the configuration lock.
void configure(VtCluster* cluster);

// The hook the frame installs into the model (cmModel::installScaleAcrossIntake).
ScaleAcrossIntake& intake();
// What tells the backfill scheduler's start coordinator that a step ended (its
// terminateSuccessEventHandler and postTerminateSuccessEventHandler), installed by the
// frame; called with "JobStartPreemptCollection" and the step's write lock held. None: the
// coordinator is not told.
void setStepEndedHook(void (*ended)(cmStep*));

// A new step taken in: on the main cluster a scale-across step's arrival states are rebuilt
// from its own cluster list (and a dispatched one gets its main node, the central manager's
// own machine, back on its first node); elsewhere a distributed copy reports its
// arrival. Takes the step's write lock.
void processNewScaleAcrossStep(cmStep* step);
// A known step received again (after it was updated from received): on the main cluster the
// coordinator hears that an idle step ended and the arrival states are rebuilt from
// received's list; elsewhere a distributed copy reports again, and an idle one ends for the
// coordinator. Under the backfill scheduler the coordinator's lock is taken first, then the
// step's write lock.
void processDuplicateScaleAcrossStep(cmStep* old, cmStep* received);
// Rebuilds step's arrival states from the clusters other names: none named, every entry
// NOT_SENT and the job distributed again unless the step is held (HOLD_FLAGS, being moved
// included); otherwise one entry per named cluster, SENT when it is up and contacted, else
// TIMEOUT, and the arrival timer started when any is SENT. Takes the step's
// "_scale_across_lock"; the distribution runs after it is released.
void reconcileStepClusters(cmStep* step, cmStep* other);
// Queues the report that the step arrived (a MetaResponseStepArrived in a 172 with the
// acknowledgement check) to the main cluster's central manager; nothing without a main
// cluster. 1 queued, 0 not.
int distributed_step_arrived(const string& step_id);
// Reads the two job-map buffers (field code, then the XDR bytes unless the code is 0) of a
// job in a 181 answer and applies each to the job (its own decoding); the job's first step
// becomes a distributed copy. 1 read, 0 failed (a read failure, a buffer too long, or one
// that names another job). A buffer that cannot be applied is logged and skipped. No buffer
// content is ever logged.
int receiveJobMaps(VtStream& stream, cmJob* job);

// The requester of a forwarded command: the proven account and uid.
struct Requester {
  std::string name;
  uid_t uid = static_cast<uid_t>(-1);
};

// What a forward came to.
enum ForwardResult {
  FORWARDED = 0,        // the command ran against the main cluster and ended 0
  NO_RELEASE_DIR,       // RELEASEDIR is empty
  NOT_CONFIGURED,       // no scale-across, no own record or no main cluster
  BAD_STEP_ID,          // not a host.job.step identifier
  BAD_REQUESTER,        // the requester cannot be run as
  NOT_STARTED,          // the child could not be started
  FAILED,               // the child ended with a status other than 0
  KILLED,               // the child overran the wait and was killed
};

// The cancel ("vtcancel") or hold ("vthold") of a distributed copy, forwarded to the main
// cluster: RELEASEDIR/bin/<command> -X <main cluster> <step id>, run directly (no shell) as
// the requester, waited for at most the forward wait. The local step is left as it is. The
// caller holds no lock of the queues or the step.
ForwardResult process_scale_across_step(cmStep* step, const char* command, const Requester& requester);
// The run of the forward: release_dir/bin/<command> -X <main_cluster> <step_id>, each one
// argument whatever it holds; a step_id that is not host.job.step is refused, nothing run.
ForwardResult forward_command(const std::string& release_dir, const char* command, const std::string& main_cluster,
                              const std::string& step_id, const Requester& requester);
// The longest wait for a forwarded command (milliseconds); tests shorten it.
void setForwardWait(int milliseconds);
// A step identifier of the form host.job.step (no leading "-", no blank).
bool valid_step_id(const std::string& id);

}  // namespace ScaleAcrossArrival
