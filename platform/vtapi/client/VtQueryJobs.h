// VtQueryJobs: the job query object of the commands. setRequest accumulates a QueryParms
// record (flags and name lists), the caller may restrict the fields (fieldList) and pick
// the transaction (31 the job query, 147 the central manager's jobs-to-schedds form), and
// getObjs sends it through QueryConnection (a TCP connection opened with this process's
// MUNGE credential) to the central manager (daemon 2) or to the schedd of a host (daemon 1)
// and reads the jobs of the answer and its ending integer (docs/wire.md, "The job query").
//
// Errors (the error word of getObjs): NOTHING_MATCHED (-6) with a null result when the
// answer held no job; any other value below 0 is a failure, whose account errorText()
// gives. The commands are single-threaded; one object serves one query at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/QueryConnection.h"
#include "core/SimpleVector.h"
#include "model/QueryParms.h"

class Job;

class VtQueryJobs {
 public:
  // VT_Daemon values of getObjs.
  enum : int {
    VT_SCHEDD = QueryConnection::SCHEDD,
    VT_CENTRAL_MANAGER = QueryConnection::CENTRAL_MANAGER,
  };
  // Transaction codes.
  enum : int { QUERY_JOBS = 31, QUERY_JOB_SCHEDD = 147 };
  // setRequest flags.
  enum : int {
    QUERY_ALL = 0x1, QUERY_JOBS_LIST = 0x2, QUERY_STEPS_LIST = 0x4, QUERY_USER = 0x8,
    QUERY_GROUP = 0x10, QUERY_CLASS = 0x20, QUERY_HOST = 0x40, QUERY_RESERVATION = 0x800,
    QUERY_ANALYSIS = 0x1000, QUERY_KETRA_JOBS = 0x2000, QUERY_TOP_DOG = 0x10000,
  };
  // Error words: QueryConnection's, as for every query object. -1 a request the daemon
  // would refuse (bad flags, lists, daemon), -2 no configuration or no such daemon in it,
  // -3 the daemon cannot be reached (or no credential can be made), -4 the request could not
  // be written, -5 no answer or one that is malformed or too large, -6 the answer held no job.
  enum : int {
    ERR_REQUEST = QueryConnection::BAD_REQUEST,
    ERR_CONFIG = QueryConnection::NO_CONFIG,
    ERR_CONNECT = QueryConnection::CANNOT_CONNECT,
    ERR_SEND = QueryConnection::NOT_SENT,
    ERR_REPLY = QueryConnection::BAD_ANSWER,
    NOTHING_MATCHED = QueryConnection::NOTHING,
  };
  // The most an answer may hold: jobs, and steps over all of them.
  static constexpr int MAX_JOBS = 100000;
  static constexpr int MAX_STEPS = 1000000;
  // Milliseconds to connect, seconds to wait for each read of the answer.
  static constexpr int CONNECT_TIMEOUT_MS = QueryConnection::CONNECT_MS;
  static constexpr int IO_TIMEOUT_S = QueryConnection::ANSWER_S;
  // The attribute in which a job of a schedd's answer carries its job command file.
  static constexpr const char* JOB_COMMAND_FILE = "JobCommandFile";

  VtQueryJobs();
  ~VtQueryJobs();
  VtQueryJobs(const VtQueryJobs&) = delete;
  VtQueryJobs& operator=(const VtQueryJobs&) = delete;

  // Adds to the request: flag 1 all jobs (list ignored), 0x1000, 0x2000 and 0x10000 alone;
  // 2 jobs, 4 steps, 8 users, 0x10 groups, 0x20 classes, 0x40 hosts, 0x800 reservations
  // with a NULL-terminated name list (a null list fails). data_filter adds option bits (bit
  // 0: the class-limit mark); command_type is the record's command type. Calls combine. 0,
  // or ERR_REQUEST (an unknown flag, a missing list, more names than a daemon takes), the
  // request then unchanged.
  int setRequest(int flags, char** list, int data_filter, int command_type);
  int setRequest(int flags, const std::vector<std::string>& list, int data_filter, int command_type);
  // The Job and Step field codes the answer is to carry; empty: all of them.
  SimpleVector<int>& fieldList() { return _request.fields; }
  // 31 (the default) or 147: 0, else ERR_REQUEST.
  int setTransactionCode(int code);
  int transactionCode() const { return _code; }
  const QueryParms& request() const { return _request; }

  // Sends the request to daemon 2 (host: that central manager; null: the one the
  // central-manager record file in LOG names, else the first of the configuration) or 1
  // (the schedd of host; null: this machine's). The first job of the answer (null when
  // none), *count the number of jobs, *error 0, NOTHING_MATCHED, or a failure. An earlier
  // answer is freed first.
  Job* getObjs(int daemon, const char* host, int* count, int* error);
  // The next job of the answer; null after the last.
  Job* nextObj();
  // Releases the answer.
  void freeObjs();

  // Of the last answer: the ending integer (1 the requester is an administrator, 0 not;
  // -1 none was read), and the host asked.
  int endingInteger() const { return _ending; }
  const std::string& host() const { return _host; }
  // The account of the last failure; empty after a success.
  const std::string& errorText() const { return _error_text; }

  // The job command file a schedd's answer carried with the job; empty when none.
  static std::string jobCommandFile(const Job* job);

  // Reads an answer (after its record was skipped to) into jobs: 0, or ERR_REPLY with why.
  // The jobs are held with one reference each; the caller releases them. Exposed for the
  // fuzz target.
  static int readAnswer(VtStream& s, std::vector<Job*>& jobs, int& ending, std::string& why);

 private:
  int fail(int code, const std::string& why);

  QueryParms _request;
  int _code = QUERY_JOBS;
  std::vector<Job*> _jobs;
  size_t _next = 0;
  int _ending = -1;
  std::string _host;
  std::string _error_text;
};
