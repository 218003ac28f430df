/*
 * Ties a transaction to the borrowed stream it arrived on, taking the low 24 bits of the route
 * word as its code.
 */
#include "net/InboundTransAction.h"

#include "net/PeerIdentity.h"
#include "core/VtStream.h"

InboundTransAction::InboundTransAction(VtStream& stream, Machine* machine)
    : TransAction(stream.route_flag() & 0xFFFFFF), _machine(machine) {
  _stream = &stream;
}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::routeFlag() { return _stream->route_flag(); }

// The cast holds only if set_listener_arg() was given a PeerIdentity or null.
const PeerIdentity* InboundTransAction::peer() const {
  return static_cast<const PeerIdentity*>(_listener_arg);
}
