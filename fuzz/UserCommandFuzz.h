// What the fuzz targets of the central manager's user commands share: the central manager
// made once, the machine the requests come from, a connection's proven user (root, else
// nobody) and the command served with it, as the listener hands a connection over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cm/frame/cm.h"
#include "fuzz/FuzzSupport.h"
#include "net/PeerIdentity.h"

namespace vtfuzz {

// The central manager (set up once by setup, when given) and the requester's machine.
inline Machine* user_command_requester(void (*setup)(cm&) = nullptr) {
  static cm* process = [setup] {
    cm* c = new cm();
    if (setup) setup(*c);
    return c;
  }();
  static Machine* m = Machine::get_machine("client.example");
  (void)process;
  return m;
}

inline PeerIdentity* proven_user(bool root) {
  static PeerIdentity* as_root = [] {
    PeerIdentity* p = new PeerIdentity();
    p->setCredential({0, 0, ""});
    return p;
  }();
  static PeerIdentity* as_nobody = [] {
    PeerIdentity* p = new PeerIdentity();
    p->setCredential({65534, 65534, ""});
    return p;
  }();
  return root ? as_root : as_nobody;
}

inline bool& proven_root() {
  static bool root = false;
  return root;
}

// The command with the connection's proven identity.
template <class T>
class ProvenCommand : public T {
 public:
  ProvenCommand(VtStream& s, Machine* m) : T(s, m) { this->set_listener_arg(proven_user(proven_root())); }
};

// One input: bit 2 of its first byte chooses the proven user (root, else nobody); the rest
// is a connection's records, each served to T.
template <class T>
int serve_user_command(const uint8_t* data, size_t size, Machine* requester) {
  if (size < 1) return 0;
  proven_root() = (data[0] & 4) != 0;
  serve_records<ProvenCommand<T>>(data + 1, size - 1, 16, requester);
  return 0;
}

}  // namespace vtfuzz
