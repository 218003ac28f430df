// ScheddQueryMClusters: the multicluster query (241) at the schedd, which vtstatus -C
// sends: a QueryParms record in (flag 0x1: every record); out, one MClusterStatus per
// `multicluster` stanza of the configuration in force (Local 1 for the one named after
// this schedd's cluster), the schedd's version text and the ending integer (docs/wire.md,
// "The multicluster query at the schedd").
//
// The requester is the connection's proven user, as in the job query; a connection that
// proves none, and a request that does not decode, are logged and closed unanswered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/QueryParms.h"
#include "net/InboundTransAction.h"

class MClusterStatus;
class StanzaTrees;

class ScheddQueryMClusters : public InboundTransAction {
 public:
  static constexpr int QUERY_MCLUSTERS = 241;

  // The records of the configuration's multicluster stanzas ("default" left out), in name
  // order; the caller owns them (rel_ref). Under the configuration lock for read.
  static std::vector<MClusterStatus*> records(const StanzaTrees* trees);

  ScheddQueryMClusters(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void set_thread_control() override;
  void do_command() override;

 private:
  QueryParms _request;
};
