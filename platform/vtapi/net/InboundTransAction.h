// InboundTransAction: a transaction that arrived on a connection of one of this process's
// listeners. It reads its record from the connection's stream and answers on it.
#pragma once

#include "net/TransAction.h"

class Machine;
class PeerIdentity;

class InboundTransAction : public TransAction {
 public:
  // The stream and the peer are borrowed; the code is the stream's route word.
  InboundTransAction(VtStream& stream, Machine* machine);
  ~InboundTransAction() override;

  int enableRoute(Element*) override { return 1; }
  // The route word of the stream the transaction arrived on.
  int routeFlag() override;

  // Nonzero refuses the transaction: it is not executed.
  virtual int commandFilter() { return 0; }
  // Called when the peer failed validation.
  virtual int validateFailure() {
    _status = 1;
    return 1;
  }

  VtStream& inbound_stream() { return *_stream; }
  Machine* machine() const { return _machine; }
  // The listener's argument for this connection: this library's listeners pass the
  // connection's PeerIdentity.
  void* listener_arg() const { return _listener_arg; }
  void set_listener_arg(void* arg) { _listener_arg = arg; }
  // Who is at the other end, as the listener established it; null without a listener.
  const PeerIdentity* peer() const;

 protected:
  Machine* _machine;
  void* _listener_arg = nullptr;
};
