// VtQueryMachines: the commands' machine query of the central manager (32): what the
// central manager knows of the machines it selects (VtMachine records, each with the query
// fields of VtMachine::QueryFacts), asked through QueryConnection (a TCP connection opened
// with the user's MUNGE credential).
//
//   VtQueryMachines q;
//   q.setRequest(QUERY_ALL, nullptr, 0, 0);      // or QUERY_HOST with a host list
//   int count = 0, error = 0;
//   for (VtMachine* m = q.getObjs(2, nullptr, &count, &error); m; m = q.nextObj()) ...
//   q.freeObjs();
#pragma once

#include <cstdint>
#include <string>

#include "client/QueryConnection.h"
#include "core/SimpleVector.h"
#include "model/QueryParms.h"

class VtMachine;

class VtQueryMachines {
 public:
  // The daemon getObjs asks: the central manager.
  static constexpr int CENTRAL_MANAGER = QueryConnection::CENTRAL_MANAGER;
  // Results of setRequest and getObjs (error): QueryConnection's, as for every query
  // object. -1 flags or names the query does not take, no request set, or a daemon other
  // than the central manager; -2 no configuration, or no central manager in it; -3 the
  // central manager cannot be reached; -4 the request could not be written; -5 the answer
  // did not come or does not read; -6 nothing matched.
  enum : int32_t {
    VT_QUERY_OK = QueryConnection::OK,
    VT_QUERY_BAD_REQUEST = QueryConnection::BAD_REQUEST,
    VT_QUERY_BAD_DAEMON = QueryConnection::BAD_REQUEST,
    VT_QUERY_NO_CONFIG = QueryConnection::NO_CONFIG,
    VT_QUERY_CANNOT_CONNECT = QueryConnection::CANNOT_CONNECT,
    VT_QUERY_NOT_SENT = QueryConnection::NOT_SENT,
    VT_QUERY_BAD_ANSWER = QueryConnection::BAD_ANSWER,
    VT_QUERY_NOTHING = QueryConnection::NOTHING,
  };

  VtQueryMachines();
  ~VtQueryMachines();
  VtQueryMachines(const VtQueryMachines&) = delete;
  VtQueryMachines& operator=(const VtQueryMachines&) = delete;

  // Selects what getObjs asks for: QUERY_ALL (list null) every machine, QUERY_HOST the
  // machines of a NULL-terminated list of host names; calls combine (QUERY_ALL wins). Data
  // filter 1 asks for each machine's short form (the fields of the standard listing: no
  // run policy, adapters, CPU or core manager, windows in use), 0 for the full machine;
  // the last call's filter holds. The command type travels in the request. 0, or
  // VT_QUERY_BAD_REQUEST for other flags or filters, QUERY_HOST without a list, or a name
  // that is no host name.
  int setRequest(int32_t flags, char** list, int32_t data_filter, int32_t command_type);
  // Sends the request to the central manager (daemon 2): host names it, null for the one
  // the central-manager record file names (else the first configured). The first machine,
  // with *count the number of machines; null with *error set (VT_QUERY_NOTHING when the
  // answer holds none). The machines belong to the query until freeObjs.
  VtMachine* getObjs(int daemon, const char* host, int* count, int* error);
  // The machine after the last one given, null after the last.
  VtMachine* nextObj();
  // Frees the answer.
  void freeObjs();

  // The answer's ending integer: 1 when the requester is an administrator, 0 otherwise,
  // -1 before an answer.
  int32_t administrator() const { return _ending; }
  // Why the last getObjs failed, for a message (empty after success).
  const char* reason() const { return _reason.c_str(); }
  // The central manager the last getObjs asked (empty when none was found).
  const std::string& centralManagerHost() const { return _cm_host; }

  // Reads an answer's record (after its record mark) into machines: 1 with the ending
  // integer, or 0 when it does not read (what was read stays in machines for the caller
  // to release). Bounded: at most QueryTransaction::MAX_OBJECTS machines.
  static int readAnswer(VtStream& s, SimpleVector<VtMachine*>& machines, int32_t& ending);

 private:
  QueryParms _request;
  bool _requested = false;
  SimpleVector<VtMachine*> _machines{0, 5};
  int _next = 0;
  int32_t _ending = -1;
  std::string _reason;
  std::string _cm_host;
};
