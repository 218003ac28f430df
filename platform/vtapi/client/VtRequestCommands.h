// The job control requests of the commands to the central manager: the command objects
// of vtcancel, vthold, vtprio, vtfavorjob and vtfavoruser, the C calls of vtpreempt and
// vtrunscheduler, and vt_error, which prints what a failure left.
//
// The road (CmRequest): the central manager the record file LOG/Vantrel_CM names, else the
// first of the configuration (QueryConnection::find); when that is this machine, its local
// stream socket <COMM>/Vantrel_negotiator_stream (the central manager takes the caller's
// uid from the socket), else TCP to its NEGOTIATOR_STREAM_PORT with the MUNGE credential
// of the cluster's munged. The request is one record (the transaction header, then the
// request record, docs/wire.md "Request records of the job control commands"); the answer,
// one int in a record of its own, is awaited at most CmRequest::answer_seconds for each
// read. The requester is whom the connection proves: the user name a record carries is
// filled in for the central manager's log only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/SimpleVector.h"
#include "core/string.h"

class CmdParms;
class Element;
class QueryExchange;
class VtError;
class VtNetProcess;

class CmRequest {
 public:
  enum Outcome : int {
    ANSWERED = 0,   // the answer is in *answer
    NOT_SENT = 1,   // nothing reached the central manager (no configuration, not reached)
    UNKNOWN = 2,    // the request was written; no answer came, or it does not read
  };
  // Seconds each read and write of a request may wait (QueryConnection::ANSWER_S).
  static int answer_seconds;

  // Sends record as transaction code; with answered, reads the one-int answer into
  // *answer. why tells a failure, naming the central manager and its host.
  static int send(int code, Element& record, bool answered, int32_t* answer, std::string& why);
  // Runs tx on the road of send (a request whose answer is more than one int): ANSWERED
  // once tx's answer was read, else NOT_SENT or UNKNOWN with why.
  static int exchange(QueryExchange& tx, std::string& why);
  // The invoking user's login name (its uid in decimal when it has no account).
  static std::string loginName();
  // Whether a configuration is in force; when none is, the command's process object is
  // started and reads it.
  static bool haveConfig();
};

// A command object: built with the command's name, it starts the core library (the
// command's process object and its configuration) and prints nothing.
class VtRequestCommand {
 public:
  // What a send gives.
  enum : int {
    SENT = 1,          // the central manager took the request
    NOT_ALLOWED = -1,  // it refused the requester (-1, or -7 for a role refused)
    NOT_SENT = 0,      // it was not reached, or the request is not available
    UNKNOWN = -5,      // written, but no answer: whether it was acted on is not known
  };

  VtRequestCommand(const char* name, int code);
  virtual ~VtRequestCommand();
  VtRequestCommand(const VtRequestCommand&) = delete;
  VtRequestCommand& operator=(const VtRequestCommand&) = delete;

  // 0 when the configuration could be read, -1 otherwise.
  int verifyConfig();
  const std::string& name() const { return _name; }
  int code() const { return _code; }

  // The request to the central manager (daemon 2; any other daemon is not sent). The
  // record's user name is filled with the invoking user's login name when empty, its
  // origin is a user's.
  int sendTransaction(CmdParms* parms, int daemon, void* unused = nullptr);
  // The request to another cluster: no other cluster is configured, so it is not sent
  // (NOT_SENT, the account naming the cluster) and nothing changes.
  int sendRemoteCommand(CmdParms* parms, const char* cluster);

  // The account of the last failure (null after a request that was sent); the object
  // keeps it.
  VtError* lastError() const { return _error.get(); }
  // The central manager's answer to the last request (-100 before one came).
  int32_t answer() const { return _answer; }

 protected:
  // Sends record as code (answered: reads the int answer) and makes the result.
  int deliver(int code, Element& record, bool answered);
  void fail(const std::string& text);

 private:
  std::string _name;
  int _code;
  int32_t _answer = -100;
  std::unique_ptr<VtError> _error;
};

// 39; its -f form is the clean-machine request (21): the machines named are down.
class VtCancelCommand : public VtRequestCommand {
 public:
  explicit VtCancelCommand(const char* name) : VtRequestCommand(name, 39) {}
  using VtRequestCommand::sendTransaction;
  // The clean-machine request with the host names (at most CmdParms::MAX_NAMES, each at
  // most CmdParms::MAX_NAME bytes): SENT once it is written (the central manager answers
  // nothing), NOT_SENT otherwise.
  int sendTransaction(SimpleVector<string>* hosts);
};

class VtHoldCommand : public VtRequestCommand {
 public:
  explicit VtHoldCommand(const char* name) : VtRequestCommand(name, 40) {}
};

class VtPrioCommand : public VtRequestCommand {
 public:
  explicit VtPrioCommand(const char* name) : VtRequestCommand(name, 38) {}
};

class VtFavorjobCommand : public VtRequestCommand {
 public:
  explicit VtFavorjobCommand(const char* name) : VtRequestCommand(name, 42) {}
};

class VtFavoruserCommand : public VtRequestCommand {
 public:
  explicit VtFavoruserCommand(const char* name) : VtRequestCommand(name, 41) {}
};

// Nonzero when the invoking user is in the cluster's administrator list (VANTREL_ADMIN).
int user_is_vt_administrator(VtNetProcess* process);

// The C requests take the interface version first and hand back an error object (null
// after success; the caller deletes it, or prints it with vt_error).
constexpr int VT_API_VERSION = 410;

// The results of vt_preempt_jobs and vt_run_scheduler: 0 sent and taken; the central
// manager's refusal (-1; for the run scheduler request -7 not an administrator, -4
// MAX_CM_CYCLE_DELAY not 0); VT_REQUEST_NOT_SENT when nothing was sent (an unknown version, no
// configuration, the central manager not reached, a request out of bounds); VT_REQUEST_UNKNOWN
// when it was written but no answer came.
enum : int { VT_REQUEST_NOT_SENT = -2, VT_REQUEST_UNKNOWN = -5 };

// One preempt request, as vtpreempt builds it.
struct PreemptRecord {
  int operation;   // 0 preempt, 1 resume
  int method;      // 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold; -1 the default
  char** user_list;   // NULL-terminated, or NULL
  char** host_list;
  char** job_list;    // job or step identifiers as typed: host.job[.step], job[.step]
};

// 95 to the central manager, for the first record of the NULL-terminated array.
int vt_preempt_jobs(int version, VtError** error, PreemptRecord** records);
// 134 to the central manager.
int vt_run_scheduler(int version, VtError** error);
// Prints the error object's messages (flag 1: as user messages, always shown); with no
// object, the account of the last failure of a request of this process.
void vt_error(VtError* error, int flag);
void vt_error(VtError** error, int flag);
