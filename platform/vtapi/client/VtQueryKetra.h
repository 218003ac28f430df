// VtQueryKetra: the commands' Ketra query of the central manager (150): the Ketra machine
// (MACHINE), some or all of its base partitions (BPS, with their ids or "all"), or
// partitions (PARTITIONS, with their ids or "all"), answered as one KtStatusMachine.
//
//   VtQueryKetra q;
//   q.setRequest(VtQueryKetra::BPS, names, 0, 0);
//   int count = 0, error = 0;
//   if (KtStatusMachine* m = q.getObjs(2, nullptr, &count, &error)) ...
#pragma once

#include <cstdint>
#include <string>

#include "client/QueryConnection.h"
#include "model/KtStatus.h"
#include "model/QueryParms.h"

class VtQueryKetra {
 public:
  enum : int32_t { MACHINE = 1, BPS = 0x4000, PARTITIONS = 0x8000 };

  VtQueryKetra() = default;
  ~VtQueryKetra() { freeObjs(); }
  VtQueryKetra(const VtQueryKetra&) = delete;
  VtQueryKetra& operator=(const VtQueryKetra&) = delete;

  // One request type and, for BPS and PARTITIONS, a NULL-terminated list of ids (at most
  // QueryParms::MAX_NAMES). 0, or QueryConnection::BAD_REQUEST.
  int setRequest(int32_t type, char** list, int32_t data_filter, int32_t command_type);
  // Asks the central manager (daemon 2): the machine with *count 1, or null with *error
  // set (QueryConnection's codes; NOTHING when the central manager refused the query).
  KtStatusMachine* getObjs(int daemon, const char* host, int* count, int* error);
  void freeObjs();
  const char* reason() const { return _reason.c_str(); }

  // Reads an answer's two records (the first one's mark already skipped): 1 with has set
  // (a machine read into m, or none), 0 when it does not read.
  static int readAnswer(VtStream& s, KtStatusMachine& m, bool& has);

 private:
  QueryParms _request;
  bool _requested = false;
  KtStatusMachine* _machine = nullptr;
  std::string _reason;
};
