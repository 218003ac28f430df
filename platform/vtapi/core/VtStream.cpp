/*
 * Routes elements in the stream's current direction and finds the protocol version of the current
 * thread's peer.
 */
#include "core/VtStream.h"

#include "core/Element.h"
#include "log/VtAssert.h"
#include "sync/Thread.h"

int (*VtStream::_peerVersionFcn)(Machine*) = nullptr;

int peer_protocol_version() {
  Thread* t = Thread::current();
  if (!t || !t->peer()) return VT_PROTOCOL_VERSION;
  VT_ASSERT(VtStream::_peerVersionFcn, "no hook installed for the protocol version of a peer");
  return VtStream::_peerVersionFcn(t->peer());
}

int VtStream::route(Element& e) {
  if (decoding()) {
    Element* p = &e;
    return Element::route_decode(*this, p);
  }
  return e.route(*this);
}

int VtStream::route(Element* const& e) {
  if (e) return route(*e);
  // With no element to fill, a read fails; a write sends the null type code alone.
  if (!encoding()) return 0;
  int code = VT_TYPE_NULL;
  return xdr_int(_xdr, &code);
}
