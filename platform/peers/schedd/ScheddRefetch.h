// The schedd's side of another cluster coming back or going away, on the scale-across main
// cluster (docs/wire.md "Refetch and cluster-down notices").
//
// Refetch (116): the central manager names clusters that came up (or, after its send-all,
// every active scale-across cluster). Each such cluster's central manager may have lost the
// copies it held, so the schedd makes itself known there again (the reset, 180) for the
// jobs it notes for that cluster; that central manager then asks for them (181) and reports
// their arrival to the main cluster.
//
// Cluster down (187): the central manager names a cluster marked down and the steps whose
// other clusters are to report their arrival again. For each such step's job the schedd
// sends the reset again to every other cluster it notes the job for.
//
// Both are taken only from a central manager of this cluster's configuration and answered
// with one int, 1; a request that cannot be read is not answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/InboundTransAction.h"

class CommandTable;
class VtStream;

namespace ScheddRefetch {

enum : int { REFETCH_JOBS = 116, CLUSTER_DOWN = 187 };
constexpr int MAX_NAMES = 1024;      // cluster names of one refetch
constexpr int MAX_STEPS = 65536;     // step ids of one notice
constexpr size_t MAX_STEP_ID = 1024;

// Writes the entries of 116 and 187 into the schedd's command table.
void fill(CommandTable& table);

// The record of 116 after its header: the flag and, when 1, the names. 1, or 0 with why
// (names then empty). Each name must be a cluster name (1 to 255 printable characters, no
// blank), at most MAX_NAMES.
int readRefetch(VtStream& s, std::vector<std::string>& clusters, std::string& why);
// The record of 187 after its header: the cluster name and the step ids. 1, or 0 with why.
int readClusterDown(VtStream& s, std::string& cluster, std::vector<std::string>& steps, std::string& why);

// The job of a step id (host.job.step): host.job; empty when the id has no such form.
std::string jobOfStep(const std::string& step);

// What a refetch of cluster queues: the jobs noted for it that are still held are noted
// again and, unless a reset to the cluster is already waiting, one reset (180) is queued.
// The number of jobs the reset is for.
int refetch(const std::string& cluster);

// What a cluster-down notice queues: for each held step's job, every other cluster that
// the job is noted for gets the reset again (one per cluster). The clusters reset.
std::vector<std::string> clusterDown(const std::string& down, const std::vector<std::string>& steps);

}  // namespace ScheddRefetch

// 116 from this cluster's central manager.
class RefetchJobsInboundCommand : public InboundTransAction {
 public:
  RefetchJobsInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 187 from this cluster's central manager.
class ClusterDownInboundCommand : public InboundTransAction {
 public:
  ClusterDownInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
