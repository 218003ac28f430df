// usercmd/QueryClusters.h: QueryClusters, the cluster query (18 "QueryClusters"): a
// QueryParms record in; with query flag bit 1 this cluster's record (ClusterStatus: its
// name, the resources the scheduler counts, the floating resources with what running
// steps hold of them, the central managers and the serving one, the negotiator interval,
// the machines, the scheduler type, MACHPRIO, SYSPRIO and the Ketra settings), then the
// ending integer; without it the ending integer alone ("Unknown query machines command
// type" logged). A request that does not decode is logged and its connection closed.
//
// Runs without the run-control token. The record is made under the configuration lock
// (read) and "Update Queues" (the floating resources), and written with neither held.
#pragma once

#include "cm/usercmd/UserCommand.h"

class ClusterStatus;

class QueryClusters : public UserCommand {
 public:
  // Route word of the answer.
  static constexpr int ROUTE_QUERY = 0x38000012;

  using UserCommand::UserCommand;

  void set_thread_control() override;
  void do_command() override;

  // This cluster's record as the central manager knows it now.
  static void fill(ClusterStatus& status);
};
