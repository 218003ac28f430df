// The workload statistics query (ZormStat, code 249): what the startd of a machine measures
// of one of its running steps (CPU, real and virtual memory with their high water, large
// pages), asked through QueryConnection (TCP with the command's MUNGE credential). The record
// and both halves of the wire form live here, so the startd and the commands speak one form.
#pragma once

#include <cstdint>
#include <string>

#include "client/QueryConnection.h"

class VtStream;

// One step's figures on one machine (docs/wire.md, "The workload statistics query").
class ZormStat {
 public:
  std::string step_id;
  int32_t cpu_snapshot = 0;               // percent of one CPU over the step's run so far
  int64_t cpu_total = 0;                  // CPU milliseconds of the step's processes
  int32_t real_memory_snapshot = 0;       // KiB resident
  int64_t real_memory_high_water = 0;     // KiB
  int64_t virtual_memory_snapshot = 0;    // KiB
  int64_t virtual_memory_high_water = 0;  // KiB
  int32_t large_page_snapshot = 0;        // KiB of huge pages

  // The fields in the order above; a step id longer than MAX_STEP_ID fails the read.
  int route(VtStream& s);
};

class VtQueryZormStat {
 public:
  static constexpr int CODE = 249;
  // The one request flag: a list of one step.
  static constexpr int QUERY_STEP = 4;
  // The daemon asked (getObjs): the startd of the host.
  static constexpr int STARTD = QueryConnection::STARTD;
  static constexpr uint32_t MAX_STEP_ID = 1024;
  // Results of getObjs. 0, 2, 3 and -1 are also the startd's answers (the reply's result);
  // the failures are QueryConnection's, as for every query object.
  enum : int32_t {
    OK = QueryConnection::OK,
    NOT_RUNNING = 2,    // the step does not run on that machine
    NOT_ENFORCED = 3,   // the machine does not enforce consumable resources
    // -1: the startd did not take the request, or it was not sent: no request or host,
    // another daemon.
    REFUSED = QueryConnection::BAD_REQUEST,
    BAD_REQUEST = QueryConnection::BAD_REQUEST,
    NO_CONFIG = QueryConnection::NO_CONFIG,             // -2 none, or the host is no machine of it
    CANNOT_CONNECT = QueryConnection::CANNOT_CONNECT,   // -3 the startd cannot be reached
    NOT_SENT = QueryConnection::NOT_SENT,               // -4 the request could not be written
    NO_ANSWER = QueryConnection::BAD_ANSWER,            // -5 no valid answer
  };

  VtQueryZormStat() = default;
  ~VtQueryZormStat();
  VtQueryZormStat(const VtQueryZormStat&) = delete;
  VtQueryZormStat& operator=(const VtQueryZormStat&) = delete;

  // flags QUERY_STEP with a NULL-terminated list of exactly one step id: 0; anything else
  // (other flags, no id or more than one, an id too long): -1 and the request is cleared.
  int setRequest(int flags, char** list, int data_filter, int command_type);
  // Asks the startd of host for the requested step: the record (count 1, error OK), or null
  // with count 0 and error NOT_RUNNING, NOT_ENFORCED or a negative failure. The record
  // belongs to the query until freeObjs or the next getObjs.
  ZormStat* getObjs(int daemon, const char* host, int* count, int* error);
  void freeObjs();
  // Why the last getObjs failed; empty after a success.
  const std::string& failure() const { return _failure; }

  // The reply as the startd writes it and the query reads it: the result, then with OK
  // the record. Reading: 1 with result (and stat when OK), 0 for a reply that does not
  // read or a result the query does not know.
  static int writeReply(VtStream& s, int32_t result, ZormStat* stat);
  static int readReply(VtStream& s, int32_t& result, ZormStat& stat);

 private:
  std::string _step;
  bool _have_request = false;
  ZormStat* _answer = nullptr;
  std::string _failure;
};

// The query's transaction on a connected stream: the request (flags, step id), then the
// reply. Status 1 with result() (and stat() when OK) after a valid reply.
class ZormStatTransaction : public QueryExchange {
 public:
  explicit ZormStatTransaction(std::string step)
      : QueryExchange(VtQueryZormStat::CODE), _step(std::move(step)) {}
  int32_t result() const { return _result; }
  ZormStat& stat() { return _stat; }

 protected:
  int writeRequest(VtStream& s) override;
  int readAnswer(VtStream& s) override;

 private:
  std::string _step;
  int32_t _result = VtQueryZormStat::NO_ANSWER;
  ZormStat _stat;
};
