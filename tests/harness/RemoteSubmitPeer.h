// A remote submission (RemoteSubmitJob) sent to an inbound schedd of a ClusterSet as a daemon
// of another cluster's host: for tests of what the inbound schedd takes and refuses.
#pragma once

#include <unistd.h>

#include <string>

#include "core/VtStream.h"
#include "model/Job.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "peers/schedd/ScheddRemote.h"
#include "tests/support/PrivateMunged.h"

namespace vt_test {

// From address from_address as a daemon of host daemon_host (the shared munged proves it)
// to the inbound schedd at to_address:port: the job of sender_cluster with the credential.
// Whether the transaction ran; its answer in a.
inline bool remote_submit(const std::string& daemon_host, const std::string& from_address,
                          const std::string& to_address, int port, const std::string& sender_cluster,
                          const std::string& credential, Job* job, ScheddRemote::ForwardAnswer& a) {
  PeerCredential::configure(PrivateMunged::shared().socket(), daemon_host);
  Socket::setOutboundSource(from_address.c_str());
  string err;
  int fd = Socket::connectInet(to_address.c_str(), port, 10000, err);
  Socket::setOutboundSource("");
  if (fd < 0) return false;
  std::string why;
  if (PeerCredential::sendOpening(fd, why) != 0) {
    ::close(fd);
    return false;
  }
  VtStream s(fd, true);
  ScheddRemote::RemoteSubmit r;
  r.sender_cluster = sender_cluster;
  r.credential = credential;
  r.submit.job = job;
  RemoteSubmitJobOutbound* t = new RemoteSubmitJobOutbound(r);
  t->get_ref("test");
  bool ok = t->executeCommand(&s);
  a = t->answer();
  t->rel_ref("test");
  return ok;
}

}  // namespace vt_test
