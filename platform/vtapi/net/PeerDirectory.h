// PeerDirectory: the daemon's answer to "may this peer talk to us, and which machine is
// it?". The listeners ask it for every accepted connection; the daemon implements it over
// its configuration, so the listeners know nothing of the configuration's form.
#pragma once

class Machine;
class PeerIdentity;

class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;

  // Accepts or refuses a peer. To accept, set peer.machine to the peer's machine record
  // (held for the listener until releasePeer), peer.counter to that machine's transaction
  // counter (or null) and return 1. Return 0 to refuse: a TCP peer whose address does not
  // resolve to a host the configuration names, a local peer without credentials.
  virtual int identifyPeer(PeerIdentity& peer) = 0;
  // The connection has ended: the listener gives back what identifyPeer handed out.
  virtual void releasePeer(PeerIdentity& peer) = 0;
  // The peer announced its protocol version in a transaction header.
  virtual void peerVersion(PeerIdentity&, int) {}
};
