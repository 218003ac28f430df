// MetaCmd (172): the transaction that carries Meta messages between the central managers of
// a scale-across installation, as one ContextList<MetaData> (docs/wire.md, "Meta messages"
// and "MetaCmd"). Orders go from the main cluster to a local cluster, responses back.
//
// Sending: make a MetaOutboundTransaction, append the messages (the list takes a reference
// on each; the sender then releases its own), and queue it with queueCM(cluster) to one
// cluster's central manager or with queueMainCM() to the main cluster's. The receiver
// answers one int: 0 taken, -1 refused. Only a transaction with the acknowledgement check
// set (the arrival notice) counts -1 as a failure. A failed delivery is tried again up to
// RETRY_LIMIT times; after the last one the target cluster is marked down.
//
// Receiving: MetaInboundTransaction believes only another cluster's central manager, proven
// by its daemon credential on that cluster's central manager host (the sender cluster is
// the peer's, never a name in the body); orders only from the main cluster, responses only
// from a cluster the step (or the dispatch cycle) waits for. Each message then goes to its
// handler: the step's arrival or scheduling states and received queue, or the dispatch-cycle
// synchronisation (ClusterSync.h).
#pragma once

#include <cstdint>

#include "cm/multicluster/MetaData.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "sync/Semaphore.h"
#include "util/ContextList.h"

class Machine;
class VtMCluster;
class VtStream;

// The message list both transactions carry: counts a reference on each message, neither
// owns nor locates them. Destroying the transaction empties it.
class MetaTransaction {
 public:
  MetaTransaction() = default;
  virtual ~MetaTransaction();
  MetaTransaction(const MetaTransaction&) = delete;
  MetaTransaction& operator=(const MetaTransaction&) = delete;

  // Appends m (null ignored); the list takes its own reference.
  void append(MetaData* m);
  ContextList<MetaData>& metaDataList() { return _meta_data; }
  int count() const { return _meta_data.count(); }

 protected:
  ContextList<MetaData> _meta_data{0, 0, true};
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
 public:
  static constexpr int CODE = 172;
  // Further attempts after the first failed one.
  static constexpr int RETRY_LIMIT = 3;
  // Pause between two attempts.
  static constexpr int RETRY_DELAY_MS = 1000;

  MetaOutboundTransaction();
  ~MetaOutboundTransaction() override;

  // When set, an acknowledgement of -1 fails the transaction.
  void setAckCheck(bool on) { _ack_check = on ? 1 : 0; }
  bool ackCheck() const { return _ack_check != 0; }

  // Queues the transaction to c's central manager (VtMCluster::queueCM), remembering c as
  // the target a give-up marks down. 1 queued, 0 refused (logged by the record).
  int queueCM(VtMCluster* c);
  // Queues it to the main cluster's central manager: the first member of this cluster's
  // cluster list with CLUSTER_SCALE_ACROSS_MAIN. 0 (not sent, logged) when there is none
  // or its record refuses it.
  int queueMainCM();

  // Sends the list, reads the acknowledgement (see the file comment); the status is the
  // outcome.
  void do_command() override;
  // After failed attempt `attempt`: 1 while the retry count is within RETRY_LIMIT; beyond
  // it the target cluster's down thread is started and 0 gives the transaction up.
  int reInit(int attempt) override;
  int retryDelayMs(int, int) override { return RETRY_DELAY_MS; }
  // Runs without the run-control token: it only reads its own list.
  void set_thread_control() override;

  int retryCount() const { return _retry_count; }
  int retryLimit() const { return _retry_limit; }
  // The acknowledgement of the last attempt that read one; 1 before any.
  int acknowledgement() const { return _ack; }
  // The cluster the transaction was queued to (no reference for the caller), or null.
  VtMCluster* target() const { return _target; }

 private:
  void setTarget(VtMCluster* c);

  Semaphore _lock{1, 0, 0};   // "MetaOutboundTransaction", read while sending
  int _retry_count = 0;
  int _retry_limit = RETRY_LIMIT;
  int _ack_check = 0;
  int _ack = 1;
  VtMCluster* _target = nullptr;   // one reference
};

class MetaInboundTransaction : public InboundTransAction, public MetaTransaction {
 public:
  MetaInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}

  // Reads the list, answers the acknowledgement, then handles each message in order.
  void do_command() override;
  // Runs without the run-control token, beside a negotiation thread that may wait for
  // exactly these messages.
  void set_thread_control() override;

  // The acknowledgement sent (1 before one was decided).
  int acknowledgement() const { return _ack; }
  // Messages handed to a handler, and messages dropped by a check, in the last run.
  int handled() const { return _handled; }
  int dropped() const { return _dropped; }

 private:
  // One message from sender; true when it reached its handler.
  bool dispatch(MetaData* m, VtMCluster* sender);

  int _ack = 1;
  int _handled = 0;
  int _dropped = 0;
};
