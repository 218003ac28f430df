// The contact of one central manager with another cluster's (transaction 104): the
// contacting cluster's name and two fields of the contact's kind go out, the contacted
// central manager answers 1 when it takes the contact. A taken contact sets
// CLUSTER_CM_CONTACT on the contacted cluster's record; a contact that fails (not
// delivered, or answered otherwise) is reported through transactionFailed.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "model/VtMCluster.h"
#include "net/OutboundTransAction.h"

// An outbound transaction to another cluster, holding that cluster's record (a reference,
// released by the destructor) and its stanza values.
class RemoteOutboundTransaction : public OutboundTransAction {
 public:
  RemoteOutboundTransaction(int code, int socket_type, VtMCluster* target, const VtMClusterUsage& usage);
  ~RemoteOutboundTransaction() override;
  VtMCluster* target() const { return _target; }
  const VtMClusterUsage& usage() const { return _usage; }

 private:
  VtMCluster* _target;
  VtMClusterUsage _usage;
};

class RemoteCMContactOutboundTransaction : public RemoteOutboundTransaction {
 public:
  static constexpr int CODE = 104;
  // The kind of contact and its reserved field, as sent.
  static constexpr int32_t CONTACT_KIND = 6;
  static constexpr int32_t CONTACT_RESERVED = -1;

  RemoteCMContactOutboundTransaction(VtMCluster* target, const VtMClusterUsage& usage, const string& from);
  void do_command() override;
  // Not retried: the link's own triggers (polls, notices, the next mark up) ask again.
  int reInit(int) override { return 0; }
  // Not delivered: the contact failed.
  void purge() override;
  // Runs without the run-control token.
  void set_thread_control() override;
  // The contact failed; calls the hook the central manager installs (none: nothing).
  virtual void transactionFailed();
  static void (*_failedFcn)(VtMCluster* target);

  const string& from() const { return _from; }
  bool taken() const { return _taken; }

 private:
  string _from;
  string _reserved;   // sent empty
  bool _taken = false;
  bool _failed_reported = false;
};
