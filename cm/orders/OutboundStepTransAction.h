// orders/OutboundStepTransAction.h: the outbound orders about one step, and their base
// OutboundStepTransAction, which holds a reference on the step for its whole life and is
// listed among the step's active transactions while a queue has it.
//   MachineDownCommand (2)    schedd: the step's machines that may be down
//   JobTerminateCommand (133) schedd: remove or vacate the step
//   JobEligibleCommand (235)  schedd: the step's new eligibility time
#pragma once

#include <atomic>
#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"
#include "util/Vector.h"

class cmStep;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  OutboundStepTransAction(int code, int socket_type, cmStep* step);
  ~OutboundStepTransAction() override;

  void enqueued(MachineQueue* queue) override;
  void dequeued() override;
  // Cancels the order: a purged order that has not been sent yet is not sent.
  void purge() override;
  int reInit(int attempt) override;
  bool purged() const { return _purged.load(); }

  cmStep* step() const { return _step; }

 protected:
  // Name of the machine the order goes to, for messages.
  const char* peerName();
  // Ends the record and, when ack is given, reads the answer into it (default -1):
  // 0 when sending fails, -1 when the answer cannot be read, else 1.
  int finishRecord(int* ack);
  // True (logged, status 0) when the order was purged before it was sent.
  bool purgedBeforeSend();

  cmStep* _step;
  std::atomic<bool> _purged{false};
};

class MachineDownCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 2;
  MachineDownCommand(cmStep* step, const SimpleVector<string>& machines);
  void do_command() override;
  const SimpleVector<string>& machines() const { return _machines; }

 private:
  string _step_id;
  SimpleVector<string> _machines{0, 5};
};

class JobTerminateCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 133;
  // Modes: 0 remove, 1 vacate, 2 vacate and user hold, 3 vacate and system hold.
  JobTerminateCommand(cmStep* step, int mode, const string& requester);
  void do_command() override;
  int mode() const { return _mode; }
  const string& requester() const { return _requester; }
  // "JOB_REMOVE" for mode 0, else "JOB_VACATE".
  const char* orderName() const { return _mode ? "JOB_VACATE" : "JOB_REMOVE"; }

 private:
  int32_t _mode;
  string _requester;
};

class JobEligibleCommand : public OutboundStepTransAction {
 public:
  static constexpr int CODE = 235;
  explicit JobEligibleCommand(cmStep* step);
  void do_command() override;
};
