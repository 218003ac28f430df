// QueryConnection: how every query object of the commands (VtQueryJobs, VtQueryMachines,
// the C query, VtQueryZormStat) asks a daemon: the daemon's host, address and port from the
// configuration, a MUNGE credential of the cluster's munged made before the connection (it
// carries no machine: a command speaks for none, and the process's credentials are set so;
// the daemon answers with the credential's user as the requester), the connection with its
// time-outs, the opening record, then one outbound transaction on it: the request out, the
// answer's record in. The error words are the same for every query object.
//
// QueryExchange is that transaction; QueryTransaction the one whose request is a QueryParms
// record and whose answer ends in the ending integer (1: the requester is an administrator).
// Each query object holds its own answer.
#pragma once

#include <cstdint>
#include <string>

#include "model/QueryParms.h"
#include "net/OutboundTransAction.h"

class VtStream;
class QueryExchange;

class QueryConnection {
 public:
  // The daemons a query asks (the VT_Daemon values of getObjs); the master is asked by the
  // control request (client/VtControlCommand.h).
  enum Daemon : int { STARTD = 0, SCHEDD = 1, CENTRAL_MANAGER = 2, MASTER = 3 };
  // The error words of the query objects' getObjs (besides what an answer itself says).
  enum Error : int32_t {
    OK = 0,
    BAD_REQUEST = -1,      // a request the daemon would refuse, or a daemon the query does not ask
    NO_CONFIG = -2,        // no configuration, or it names no such daemon or machine
    CANNOT_CONNECT = -3,   // the daemon cannot be reached, or no credential can be made
    NOT_SENT = -4,         // the request could not be written
    BAD_ANSWER = -5,       // no answer, or one that is malformed or too large
    NOTHING = -6,          // the answer holds nothing
  };
  // Milliseconds a connection may take to open; seconds each read or write may wait.
  static constexpr int CONNECT_MS = 10000;
  static constexpr int ANSWER_S = 60;

  struct Destination {
    int daemon = CENTRAL_MANAGER;
    std::string host;      // the machine name asked
    std::string address;   // where it is reached: its stanza's address, else its name
    int port = 0;
    std::string munge_socket;   // the cluster's MUNGE_SOCKET (empty: the default)
    // The central manager's local stream socket, when it is asked there (find with
    // local_stream, the central manager on this machine): no credential travels, the
    // central manager takes the caller's uid from the socket.
    std::string local_path;
    int answer_s = ANSWER_S;    // seconds each read and write may wait
    // Another cluster's central manager (VT_CLUSTER_LIST names it): reached through the
    // local schedd's socket (local_path), this cluster's outbound schedd and the other
    // cluster's inbound schedd, the command's own credential opening the connection there.
    std::string relay_cluster;
  };
  // The file name of the central manager's local stream socket in its COMM directory.
  static constexpr const char* NEGOTIATOR_STREAM_FILE = "Vantrel_negotiator_stream";

  // Where daemon listens. The central manager: host when given, else the one the
  // central-manager record file names (Vantrel_CM in the cluster's LOG directory), else the
  // first of the configuration. A schedd or startd: that of host, else of this machine; a
  // startd only on a machine of the configuration. The address is the machine stanza's
  // own, else the name; the port the stanza's own NEGOTIATOR_STREAM_PORT for the central
  // manager, its startd_stream_port (when above 0) for the startd, else the cluster's
  // NEGOTIATOR_STREAM_PORT, SCHEDD_STREAM_PORT, STARTD_STREAM_PORT or MASTER_STREAM_PORT. OK, or NO_CONFIG with
  // why (out.host the host asked, when known; BAD_REQUEST for another daemon). A
  // configuration already in force is used; otherwise the command's process object reads it.
  // With local_stream, a central manager that is this machine is asked on its local stream
  // socket (<COMM>/Vantrel_negotiator_stream) when the configuration names a COMM directory.
  // A central manager asked with no host while VT_CLUSTER_LIST names one other cluster is
  // that cluster's (relay_cluster set); a list that cannot be served is NO_CONFIG.
  static int find(int daemon, const char* host, Destination& out, std::string& why,
                  bool local_stream = false);
  // The request that opens the relay (RemoteRelay, 261, on the local schedd's socket): the
  // cluster, the requester's credential for it; answered with an int (0: the other
  // cluster's central manager is connected) and a message.
  static constexpr int REMOTE_RELAY = 261;
  // Runs tx on a new connection to d: OK (tx's answer was read), or CANNOT_CONNECT,
  // NOT_SENT or BAD_ANSWER with why, naming the daemon and its host.
  static int exchange(const Destination& d, QueryExchange& tx, std::string& why);
  // find, then exchange; where tells what was asked.
  static int ask(int daemon, const char* host, QueryExchange& tx, Destination& where,
                 std::string& why);
};

// One request out, then the answer's record read; status 1 when it read.
class QueryExchange : public OutboundTransAction {
 public:
  explicit QueryExchange(int code) : OutboundTransAction(code, VT_STREAM_SOCKET) {}
  void do_command() override;

  // The request was written whole (a failure after it is the answer's).
  bool sent() const { return _sent; }
  // Why the answer did not read.
  const std::string& why() const { return _why; }

 protected:
  // Writes the request (the record is ended after it): 1, or 0.
  virtual int writeRequest(VtStream& s) = 0;
  // Reads the answer's record, its mark skipped: 1, or 0 (setWhy may say why).
  virtual int readAnswer(VtStream& s) = 0;
  void setWhy(const std::string& why) { _why = why; }

 private:
  bool _sent = false;
  std::string _why;
};

// A QueryParms request; the answer's objects (read by the query kind), then the ending
// integer, which the reader stores with setEnding.
class QueryTransaction : public QueryExchange {
 public:
  // Most objects one answer may carry.
  static constexpr int MAX_OBJECTS = 1 << 20;

  QueryTransaction(int code, QueryParms& request) : QueryExchange(code), _request(request) {}

  // After a delivered answer: the ending integer (-1 before).
  int32_t ending() const { return _ending; }

 protected:
  int writeRequest(VtStream& s) override;
  void setEnding(int32_t e) { _ending = e; }

 private:
  QueryParms& _request;
  int32_t _ending = -1;
};
