#include "net/VtStream.h"

#include "core/Element.h"
#include "sync/Thread.h"

#if __has_include("model/Machine.h")
#include "model/Machine.h"
#define VT_HAVE_MACHINE 1
#endif

int peer_protocol_version() {
  Thread* t = Thread::current();
  if (!t || !t->peer()) return VT_PROTOCOL_VERSION;
#ifdef VT_HAVE_MACHINE
  return t->peer()->getLastKnownVersion();
#else
  return VT_PROTOCOL_VERSION;
#endif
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
  if (!encoding()) return 0;
  int code = VT_TYPE_NULL;
  return xdr_int(_xdr, &code);
}
