#include "client/QueryConnection.h"

#include <unistd.h>

#include <cstdlib>

#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/JobManagement.h"
#include "client/RemoteCluster.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Where each daemon listens: the cluster's port keyword, and the machine stanza's keyword
// that overrides it, as the daemon itself reads them (an own value only, or one inherited
// from the default machine stanza and above 0).
struct DaemonPorts {
  const char* name;
  const char* cluster_port;
  const char* machine_port;
  bool own_only;
  bool needs_machine;
};

const DaemonPorts* ports_of(int daemon) {
  static const DaemonPorts startd{"the startd", "STARTD_STREAM_PORT", "startd_stream_port", false,
                                  true};
  static const DaemonPorts schedd{"the schedd", "SCHEDD_STREAM_PORT", nullptr, false, false};
  static const DaemonPorts cm{"the central manager", "NEGOTIATOR_STREAM_PORT",
                              "NEGOTIATOR_STREAM_PORT", true, false};
  static const DaemonPorts master{"the master", "MASTER_STREAM_PORT", "MASTER_STREAM_PORT", true,
                                  false};
  switch (daemon) {
    case QueryConnection::MASTER: return &master;
    case QueryConnection::STARTD: return &startd;
    case QueryConnection::SCHEDD: return &schedd;
    case QueryConnection::CENTRAL_MANAGER: return &cm;
    default: return nullptr;
  }
}

// find's work on the configuration in force; the caller holds its lock for read.
int locate(int daemon, const char* host, QueryConnection::Destination& out, std::string& why,
           bool local_stream, int remote, const std::string& target) {
  out = QueryConnection::Destination();
  out.relay_cluster = target;
  out.daemon = daemon;
  out.host = host ? host : "";
  const DaemonPorts* kind = ports_of(daemon);
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* cluster = trees ? trees->local_cluster() : nullptr;
  if (!kind) {
    why = "daemon " + std::to_string(daemon) + " is asked no query";
    return QueryConnection::BAD_REQUEST;
  }
  if (!cluster) {
    why = "no configuration could be read";
    return QueryConnection::NO_CONFIG;
  }
  std::string name = host && *host ? host : "";
  if (name.empty() && daemon == QueryConnection::CENTRAL_MANAGER && remote != REMOTE_LOCAL) {
    if (remote == REMOTE_REFUSED) return QueryConnection::NO_CONFIG;
    std::string comm = trees->comm_directory(trees->local_machine_name());
    if (comm.empty()) {
      why = "the configuration names no communication directory (COMM), so the schedd of this "
            "host, which passes the request to cluster " + out.relay_cluster + ", cannot be reached";
      return QueryConnection::NO_CONFIG;
    }
    out.host = "cluster " + out.relay_cluster;
    out.address = out.host;
    out.munge_socket = cluster->get_string("MUNGE_SOCKET", "");
    out.local_path = comm + "/" + ScheddUnixStreamFileName;
    return QueryConnection::OK;
  }
  if (name.empty() && daemon == QueryConnection::CENTRAL_MANAGER) {
    std::string dir = cluster->log_directory();
    if (char* recorded = dir.empty() ? nullptr : ReadCmRec(dir.c_str())) {
      name = recorded;
      free(recorded);
    }
    if (name.empty() && !trees->central_manager_list().empty())
      name = trees->central_manager_list()[0];
    if (name.empty()) {
      why = "the configuration names no central manager";
      return QueryConnection::NO_CONFIG;
    }
  } else if (name.empty()) {
    name = trees->local_machine_name();
  }
  out.host = name;
  out.address = name;
  out.port = cluster->get_int(kind->cluster_port);
  out.munge_socket = cluster->get_string("MUNGE_SOCKET", "");
  VtConfig* stanza = trees->find(name, VT_MACHINE_STANZA);
  if (stanza && stanza->is_default()) stanza = nullptr;
  if (!stanza && kind->needs_machine) {
    why = "machine " + name + " is not a machine of the configuration";
    return QueryConnection::NO_CONFIG;
  }
  if (stanza) {
    if (std::string own = stanza->own_address(); !own.empty()) out.address = own;
    if (kind->machine_port && (!kind->own_only || stanza->has_own_value(kind->machine_port))) {
      int port = stanza->get_int(kind->machine_port);
      if (port > 0) out.port = port;
    }
  }
  if (local_stream && daemon == QueryConnection::CENTRAL_MANAGER &&
      name == trees->local_machine_name()) {
    std::string comm = trees->comm_directory(name);
    if (!comm.empty()) {
      out.local_path = comm + "/" + QueryConnection::NEGOTIATOR_STREAM_FILE;
      return QueryConnection::OK;
    }
  }
  if (out.port <= 0) {
    why = std::string("no port of ") + kind->name + " is configured";
    return QueryConnection::NO_CONFIG;
  }
  return QueryConnection::OK;
}

// "the schedd on node2": the daemon d names, for a message.
std::string daemon_on(const QueryConnection::Destination& d) {
  const DaemonPorts* kind = ports_of(d.daemon);
  return std::string(kind ? kind->name : "the daemon") + " on " + d.host;
}

// A connection to d with the opening record written (on TCP): the descriptor, or -1 with
// why.
// The relay's opening request and its answer.
class RelayOpening : public OutboundTransAction {
 public:
  RelayOpening(const std::string& cluster, const std::string& credential)
      : OutboundTransAction(QueryConnection::REMOTE_RELAY, VT_STREAM_SOCKET), _cluster(cluster.c_str()),
        _credential(credential.c_str()) {}
  void do_command() override {
    VtStream& s = *_stream;
    _status = 0;
    if (!s.route(_cluster) || !s.route(_credential) || !s.endofrecord(1)) return;
    s.decode();
    int32_t rc = -1;
    string msg;
    if (!s.skiprecord() || !s.route(rc) || !s.route(msg) || msg.length() > 4096) return;
    _answer = rc;
    _message = msg.c_str();
    _status = 1;
  }
  int32_t answer() const { return _answer; }
  const std::string& message() const { return _message; }

 private:
  string _cluster, _credential;
  int32_t _answer = -1;
  std::string _message;
};

// The connection to another cluster's central manager through the local schedd: the relay
// opened, then the command's own opening record (speaking for no machine) written through
// it, as on a connection of its own.
int open_relay(const QueryConnection::Destination& d, std::string& why) {
  std::string credential, opening;
  if (makeRequesterCredential(d.relay_cluster, credential, why) != 0) return -1;
  PeerCredential::configure(d.munge_socket, "");
  if (PeerCredential::makeOpening(opening, why) < 0) return -1;
  string serr;
  int fd = Socket::connectUnix(d.local_path.c_str(), serr, QueryConnection::CONNECT_MS);
  if (fd < 0) {
    why = "the schedd of this host (" + d.local_path + "), which passes the request to " + d.host +
          ", cannot be reached: " + serr.c_str();
    return -1;
  }
  Socket::setTimeout(fd, d.answer_s);
  int32_t answer = -1;
  std::string message;
  {
    VtStream stream(fd, false);
    RelayOpening* t = new RelayOpening(d.relay_cluster, credential);
    t->get_ref("open_relay");
    int ok = t->executeCommand(&stream);
    answer = t->answer();
    message = t->message();
    t->rel_ref("open_relay");
    if (!ok) {
      ::close(fd);
      why = "the schedd of this host gave no answer to the request for " + d.host;
      return -1;
    }
  }
  if (answer != 0) {
    ::close(fd);
    why = d.host + " cannot be reached: " + message;
    return -1;
  }
  std::string err;
  if (PeerCredential::writeOpening(fd, opening, err) < 0) {
    ::close(fd);
    why = d.host + ": " + err;
    return -1;
  }
  return fd;
}

int open_connection(const QueryConnection::Destination& d, std::string& why) {
  if (!d.relay_cluster.empty()) return open_relay(d, why);
  if (!d.local_path.empty()) {
    string serr;
    int fd = Socket::connectUnix(d.local_path.c_str(), serr, QueryConnection::CONNECT_MS);
    if (fd < 0) {
      why = daemon_on(d) + " (" + d.local_path + ") cannot be reached: " + serr.c_str();
      return -1;
    }
    Socket::setTimeout(fd, d.answer_s);
    return fd;
  }
  // A command speaks for no machine, with the cluster's munged: so does every credential
  // the process makes. The credential is made before the connection, so that the peer's
  // short wait for it does not include munged's time.
  PeerCredential::configure(d.munge_socket, "");
  std::string opening, err;
  if (PeerCredential::makeOpening(opening, why) < 0) return -1;
  string serr;
  int fd = Socket::connectInet(d.address.c_str(), d.port, QueryConnection::CONNECT_MS, serr);
  if (fd < 0) {
    why = daemon_on(d) + " (" + d.address + ":" + std::to_string(d.port) +
          ") cannot be reached: " + serr.c_str();
    return -1;
  }
  Socket::setTimeout(fd, d.answer_s);
  if (PeerCredential::writeOpening(fd, opening, err) < 0) {
    ::close(fd);
    why = daemon_on(d) + ": " + err;
    return -1;
  }
  return fd;
}

}  // namespace

int QueryConnection::find(int daemon, const char* host, Destination& out, std::string& why,
                          bool local_stream) {
  const char* const who =
      "int QueryConnection::find(int, const char*, Destination&, std::string&, bool)";
  bool in_force = false;
  {
    ConfigReadGuard g(who);
    in_force = VtConfig::current() != nullptr;
  }
  if (!in_force) ApiProcess::create(1);
  std::string target;
  int remote = REMOTE_LOCAL;
  if (daemon == CENTRAL_MANAGER && !(host && *host)) {
    const char* list = getenv("VT_CLUSTER_LIST");
    if (list && *list) remote = remoteClusterTarget(list, LocalMClusterName(), target, why);
  }
  ConfigReadGuard g(who);
  return locate(daemon, host, out, why, local_stream, remote, target);
}

int QueryConnection::exchange(const Destination& d, QueryExchange& tx, std::string& why) {
  int fd = open_connection(d, why);
  if (fd < 0) return CANNOT_CONNECT;
  VtStream stream(fd, true);
  if (tx.executeCommand(&stream)) return OK;
  const std::string who = daemon_on(d);
  if (!tx.sent()) {
    why = "the request could not be sent to " + who;
    return NOT_SENT;
  }
  why = who + ": " + (tx.why().empty() ? std::string("the answer does not read") : tx.why());
  return BAD_ANSWER;
}

int QueryConnection::ask(int daemon, const char* host, QueryExchange& tx, Destination& where,
                         std::string& why) {
  int rc = find(daemon, host, where, why);
  return rc == OK ? exchange(where, tx, why) : rc;
}

void QueryExchange::do_command() {
  VtStream& s = *_stream;
  _status = 0;
  _sent = false;
  if (!writeRequest(s) || !s.endofrecord(1)) return;
  _sent = true;
  s.decode();
  if (!s.skiprecord()) {
    _why = "the daemon closed the connection without an answer";
    return;
  }
  if (readAnswer(s)) _status = 1;
}

int QueryTransaction::writeRequest(VtStream& s) {
  return s.route(static_cast<Element&>(_request));
}
