// QueryConnection: a command's query of the central manager over TCP, sent the way the
// daemons' outbound transactions go: the destination from the configuration, a MUNGE
// credential made before the connection (it carries no machine: a command speaks for
// none), the opening record, then the transaction on the connection. The central manager
// answers with the credential's user as the requester.
//
// QueryTransaction writes one QueryParms request and reads the answer's record: the
// objects (read by the query kind), then the ending integer (1: the requester is an
// administrator). Each query object holds its own answer.
#pragma once

#include <cstdint>
#include <string>

#include "model/QueryParms.h"
#include "net/OutboundTransAction.h"

class VtStream;

class QueryConnection {
 public:
  // Seconds a connection may take to open, and the central manager to answer.
  static constexpr int CONNECT_MS = 10000;
  static constexpr int ANSWER_S = 60;

  struct Destination {
    std::string host;      // the central manager's machine name
    std::string address;   // where it is reached: its stanza's address, else its name
    int port = 0;
    std::string munge_socket;   // the cluster's MUNGE_SOCKET (empty: the default)
  };
  // The central manager to ask: host when given, else the one the central-manager record
  // file names (Vantrel_CM in the cluster's LOG directory), else the first of the
  // configuration. Its stanza's own NEGOTIATOR_STREAM_PORT, else the cluster's. 0, or -1
  // with the reason in err (no configuration, no central manager, no port). The caller
  // holds the configuration lock for read.
  static int centralManager(const char* host, Destination& out, std::string& err);
  // Runs tx on a new connection to d: 1 when it was delivered and answered (tx's status),
  // 0 with the reason in err.
  static int run(const Destination& d, OutboundTransAction& tx, std::string& err);
};

class QueryTransaction : public OutboundTransAction {
 public:
  // Most objects one answer may carry.
  static constexpr int MAX_OBJECTS = 1 << 20;

  QueryTransaction(int code, QueryParms& request);
  void do_command() override;

  // After a delivered answer: the ending integer (-1 before).
  int32_t ending() const { return _ending; }

 protected:
  // Reads the answer's objects up to and including its ending integer, which it stores
  // with setEnding: 1, or 0 when the answer does not read.
  virtual int readObjects(VtStream& s) = 0;
  void setEnding(int32_t e) { _ending = e; }

 private:
  QueryParms& _request;
  int32_t _ending = -1;
};
