#include "client/QueryConnection.h"

#include <unistd.h>

#include <cstdlib>

#include "client/CmFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"

int QueryConnection::centralManager(const char* host, Destination& out, std::string& err) {
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = trees ? trees->local_cluster() : nullptr;
  if (!trees || !cluster) {
    err = "no configuration";
    return -1;
  }
  std::string name = host && *host ? host : "";
  if (name.empty()) {
    std::string dir = cluster->log_directory();
    if (char* recorded = dir.empty() ? nullptr : ReadCmRec(dir.c_str())) {
      name = recorded;
      free(recorded);
    }
  }
  if (name.empty() && !trees->central_manager_list().empty()) name = trees->central_manager_list()[0];
  if (name.empty()) {
    err = "no central manager is configured";
    return -1;
  }
  out.host = name;
  out.address = name;
  out.port = cluster->negotiator_stream_port();
  out.munge_socket = cluster->get_string("MUNGE_SOCKET", "");
  if (VtConfig* stanza = trees->find(name, VT_MACHINE_STANZA)) {
    std::string own = stanza->own_address();
    if (!own.empty()) out.address = own;
    if (stanza->has_own_value("NEGOTIATOR_STREAM_PORT")) out.port = stanza->get_int("NEGOTIATOR_STREAM_PORT");
  }
  if (out.port <= 0) {
    err = "no port of the central manager is configured";
    return -1;
  }
  return 0;
}

int QueryConnection::run(const Destination& d, OutboundTransAction& tx, std::string& err) {
  // The credential is made before the connection, so the peer's short wait for it does
  // not include munged's time. A command speaks for no machine.
  std::string credential, why;
  const std::string& socket = d.munge_socket.empty() ? PeerCredential::socketPath() : d.munge_socket;
  if (PeerCredential::make(socket, "", credential, why) != 0) {
    err = "MUNGE: " + why;
    return 0;
  }
  string serr;
  int fd = Socket::connectInet(d.address.c_str(), d.port, CONNECT_MS, serr);
  if (fd < 0) {
    err = serr.c_str();
    return 0;
  }
  Socket::setTimeout(fd, ANSWER_S);
  std::string opening = PeerCredential::openingRecord(credential);
  if (PeerCredential::writeOpening(fd, opening, why) < 0) {
    err = why;
    ::close(fd);
    return 0;
  }
  VtStream stream(fd, true);
  if (!tx.executeCommand(&stream)) {
    err = "no answer";
    return 0;
  }
  return 1;
}

QueryTransaction::QueryTransaction(int code, QueryParms& request)
    : OutboundTransAction(code, VT_STREAM_SOCKET), _request(request) {}

void QueryTransaction::do_command() {
  VtStream& s = *_stream;
  if (!s.route(static_cast<Element&>(_request)) || !s.endofrecord(1)) {
    _status = 0;
    return;
  }
  s.decode();
  if (!s.skiprecord() || !readObjects(s)) {
    _status = 0;
    return;
  }
  _status = _ending >= 0 ? 1 : 0;
}
