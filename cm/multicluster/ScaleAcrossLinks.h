// multicluster/ScaleAcrossLinks.h: what marking another cluster up or down does to the
// scale-across steps of the main cluster (the walks over the global step index, their
// arrival-state changes and timers), and the cluster-down notice to the steps' schedds
// (ClusterDownOutboundTx, 187; docs/wire.md "Scale-across distribution").
//
// Both walks run only on the scale-across main cluster, on the thread that marked the
// cluster, after its flag changed. Locks: "global_steppath" shared only while the steps
// are collected, then per step its read lock, its "_scale_across_lock" exclusive and the
// cluster's "cluster_cm_lock" shared for the flag test; each released before the next step.
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"
#include "net/OutboundTransAction.h"
#include "util/Vector.h"

class VtMCluster;
class cmStep;

namespace ScaleAcrossLinks {

// The cluster was marked up. Idle steps: without contact to its central manager the
// cluster's entry becomes NOT_SENT (made when missing); with contact an entry SENT,
// RECEIVED or TIMEOUT becomes SENT and the step's job is sent to the cluster at once
// (sendAgain). With contact every step (idle or not) whose entry is SENT, RECEIVED or
// TIMEOUT has its arrival timer started again. The refetch order to the schedds (116) is
// the caller's.
void clusterMarkedUp(VtMCluster* c);

// The distribute order (173) naming c alone to the schedd of the step's job; when it cannot
// be queued (no schedd machine) the step's SENT entry for c goes back to NOT_SENT with a
// reason. The caller holds none of the step's locks.
void sendAgain(cmStep* s, VtMCluster* c);

// The cluster was marked down. Each idle or pending step whose entry for it is SENT,
// RECEIVED or TIMEOUT: that entry becomes TIMEOUT; for a pending step every other cluster's
// RECEIVED entry becomes SENT, its timer restarts and its schedd is told in one notice
// (187) per schedd, listing its steps in index order.
void clusterMarkedDown(VtMCluster* c);

}  // namespace ScaleAcrossLinks

// The cluster-down notice to a schedd: the cluster's name and the ids of the steps to be
// distributed again. The schedd's one-int answer is logged, not interpreted.
class ClusterDownOutboundTx : public OutboundTransAction {
 public:
  static constexpr int CODE = 187;

  // Copies the name and the ids; schedd_host names the destination in the log lines.
  ClusterDownOutboundTx(const string& cluster, const SimpleVector<string>& step_ids, const string& schedd_host);

  void do_command() override;

  const string& cluster() const { return _cluster; }
  const Vector<string>& stepIds() const { return _step_ids; }
  // The schedd's answer (-1 until one is read).
  int ack() const { return _ack; }

 private:
  string _cluster;
  Vector<string> _step_ids{0, 5};
  string _schedd_host;
  int _ack = -1;
};
