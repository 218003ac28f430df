// PeerDirectory: the daemon's answer to "may this peer talk to us, and which machine is
// it?". The listeners ask it for every accepted connection; the daemon implements it over
// its configuration, so the listeners know nothing of the configuration's form.
#pragma once

class Machine;
class PeerIdentity;

class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;

  // Accepts or refuses a peer. A TCP peer comes with the identity its checked MUNGE
  // credential proves. To accept, set peer.machine to the peer's machine record (held for
  // the listener until releasePeer), peer.counter to that machine's transaction counter
  // (or null), peer.roles to the roles it may send in, and return 1. Return 0 to refuse,
  // with the reason in peer.refusal.
  virtual int identifyPeer(PeerIdentity& peer) = 0;
  // The connection has ended: the listener gives back what identifyPeer handed out.
  virtual void releasePeer(PeerIdentity& peer) = 0;
  // The peer announced its protocol version in a transaction header.
  virtual void peerVersion(PeerIdentity&, int) {}
};
