// Toy inbound transactions and a client side for the process framework's tests.
#pragma once

#include <stdexcept>

#include "net/InboundTransAction.h"
#include "net/PeerIdentity.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

namespace toy {

constexpr int ECHO_CODE = 1;    // reads an int, answers it plus one
constexpr int THROW_CODE = 2;   // its do_command throws
constexpr int WHO_CODE = 3;     // answers the peer's uid (-1 without credentials)

// The inbound driver as a daemon writes it: create, hold, run, count, release.
template <class T>
struct Driver {
  static int run(VtStream& s, Machine* m, void* arg) {
    T* t = new T(s, m);
    t->get_ref(nullptr);
    t->set_listener_arg(arg);
    while (!t->reExecute()) {
    }
    Thread::loseControl();
    int rc = (t->status() && s.get_fd() >= 0) ? 1 : 0;
    t->rel_ref(nullptr);
    return rc;
  }
};

inline int reply(VtStream& s, int v) {
  s.encode();
  return xdr_int(s.xdr(), &v) && s.endofrecord(1);
}

class EchoTransaction : public InboundTransAction {
 public:
  EchoTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    _status = xdr_int(_stream->xdr(), &v);
    if (_status) _status = reply(*_stream, v + 1);
  }
};

class ThrowTransaction : public InboundTransAction {
 public:
  ThrowTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override { throw std::runtime_error("toy failure"); }
};

class WhoTransaction : public InboundTransAction {
 public:
  WhoTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    const PeerIdentity* p = peer();
    int uid = (p && p->has_credentials()) ? static_cast<int>(p->uid()) : -1;
    _status = reply(*_stream, uid);
  }
};

// Client side: one record with the header of code and one int.
inline int send(VtStream& s, int code, int value) {
  s.encode();
  TransActionHeader h;
  h.route_word = code;
  h.version = VT_PROTOCOL_VERSION;
  h.origin = 0;
  return h.route(s) && xdr_int(s.xdr(), &value) && s.endofrecord(1);
}

// Reads one answer: 1 with the value, 0 when the daemon closed the connection.
inline int receive(VtStream& s, int& value) {
  s.decode();
  return s.skiprecord() && xdr_int(s.xdr(), &value);
}

}  // namespace toy
