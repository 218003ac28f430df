// status/InboundScheddTransAction.h: the base of every transaction a schedd opens to the
// central manager about its jobs (job intake and step reports), and the two intake
// transactions JobNewCommand (7) and RecurringJobArrivedCommand (171).
//
// These transactions run without the run-control token. Lock order: the token is never
// waited for while "Update Queues" is held; a holder of "Update Queues" takes the ranked
// locks after it (docs/architecture.md).
#pragma once

#include <cstdint>
#include <functional>

#include "core/string.h"
#include "net/InboundTransAction.h"
#include "util/Vector.h"

class cmJob;
class cmMachine;
class cmStep;

class InboundScheddTransAction : public InboundTransAction {
 public:
  InboundScheddTransAction(VtStream& stream, Machine* machine);
  // Requests a negotiation cycle (cm::tapNegotiatorThread).
  ~InboundScheddTransAction() override;

  // Runs without the run-control token.
  void set_thread_control() override;
  // Marks the peer schedd alive, unless it is fenced; a remote status code does not.
  void log_trans_start() override;
  // Schedd transactions are served on the stream port only; the collector port refuses them.
  int commandFilter() override;

  // Reads a batch of jobs and hands it over (7, or 171 when recurring). Returns the status.
  virtual int receive_steps(bool recurring);

  // The remote status codes 174..179.
  static bool isRemoteCode(int code) { return code >= 174 && code <= 179; }
  // The local twin of a remote status code; other codes unchanged.
  static int localCode(int code);

  // The one place that decides who may report about a step: the step's schedd must be the
  // machine the listener identified as the peer. Logs a refusal naming the report.
  bool fromStepSchedd(cmStep* step, const char* report) const;

  // The peer may not send this code: the record is read and answered as refused, and the
  // peer is not marked up.
  void refuse() { _refused = true; }
  bool refused() const { return _refused; }

  // The schedd machine of the transaction (the peer); null only for an abandoned one.
  cmMachine* schedd() const;
  // The schedd's up flag, read under the machine lock; a fenced schedd counts as not up.
  bool scheddIsUp() const;

 protected:
  // Writes int value and ends the record (flushed). 1 when both were written.
  int acknowledge(int32_t value);
  // Plain fields of a report; 1 when read.
  int readString(string& s);
  int readInt(int32_t& v);

  // The common course of a step report after its fields were read: look the step up,
  // check that the peer is its schedd, the dispatch time (when dispatch_time is given) and
  // the state (when accept is given), then, under the step's write lock, write the
  // announced state and the payload; record the update under the local code of `code`
  // and acknowledge 1. An unknown or refused report is acknowledged 0 and changes nothing.
  int reportStep(const char* name, const string& id, const int32_t* dispatch_time,
                 bool (*accept)(int state), const char* refusal, int announced,
                 const std::function<void(cmStep*)>& payload = nullptr);

  // Set by log_trans_start when the transaction has no peer machine.
  bool _abandoned = false;
  bool _refused = false;
  Vector<cmJob*> jobs{0, 5};
};

class JobNewCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};

class RecurringJobArrivedCommand : public InboundScheddTransAction {
 public:
  using InboundScheddTransAction::InboundScheddTransAction;
  void do_command() override;
};
