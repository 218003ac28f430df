// The schedd's transactions about running steps: its orders to the startd of a step's
// machine (start 250, remove 251, status 252, suspend 253, resume 254, limit change 256) and
// its step reports
// to the central manager (Starting 114, Started 9, Completed 10, Removed 8, Vacated 12,
// Rejected 11, Preempted 98, Resumed 99). Each hands
// what it learnt back to the schedd (docs/wire.md), and tells it once (dequeued, which may
// be called again) that it is no longer under way.
#pragma once

#include <cstdint>
#include <string>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "peers/startd/StepOrder.h"

class Schedd;

// 250 to a startd: the start order; the startd answers the step's report.
class StartStepOutboundTransaction : public OutboundTransAction {
 public:
  StartStepOutboundTransaction(const StepOrder& order, std::string machine);
  void do_command() override;
  void set_thread_control() override;
  // The machine's order is no longer under way, answered or not.
  void dequeued() override;

 private:
  StepOrder _order;
  std::string _machine;
  bool _told = false;
};

// An order to a startd about one step (251 to 254): the step id, then the startd's answer.
// The schedd is told once, at the first `dequeued`, through `tell`.
class StartdStepOrder : public OutboundTransAction {
 public:
  StartdStepOrder(int command, std::string step_id, std::string machine);
  void set_thread_control() override;
  void dequeued() final;

 protected:
  // What the schedd learns when the order is no longer under way; `_answered` says whether
  // the startd answered.
  virtual void tell(Schedd& sd) = 0;
  // Sends the step id and reads the startd's int answer into `answer`; 0 (logged with
  // `name` and `unsent`, a format of the step id and the machine) when either fails.
  int sendIdReadAnswer(const char* name, const char* unsent, int32_t& answer);

  std::string _step_id;
  std::string _machine;
  int _answered = 0;

 private:
  bool _told = false;
};

// 252 to a startd: the step id; the startd answers the step's report.
class StepStatusOutboundTransaction : public StartdStepOrder {
 public:
  StepStatusOutboundTransaction(std::string step_id, std::string machine);
  void do_command() override;

 protected:
  // A status order that got no answer is told to the schedd (a machine named down).
  void tell(Schedd& sd) override;
};

// 253 (suspend) or 254 (resume) to a startd: the step id; the startd stops or continues the
// step's process group and answers one int (0 done, -1 no such step runs).
class SignalStepOutboundTransaction : public StartdStepOrder {
 public:
  SignalStepOutboundTransaction(std::string step_id, std::string machine, bool resume);
  void do_command() override;

 protected:
  void tell(Schedd& sd) override;

 private:
  bool _resume;
};

// 251 to a startd: the step id; the startd kills the step's process group and answers one
// int (0 killed, -1 no such step runs), which is logged. The end itself comes with the
// step's next report.
class RemoveStepOutboundTransaction : public StartdStepOrder {
 public:
  RemoveStepOutboundTransaction(std::string step_id, std::string machine);
  void do_command() override;

 protected:
  // An order that got no answer is given again at the step's next report.
  void tell(Schedd& sd) override;
};

// 256 to a startd: the step id and its new hard and soft wall clock limits (hypers); the
// startd kills the run at the new hard limit and answers one int (1 re-armed, 0 no such step
// runs), which is logged. A startd that did not take it runs the step with the start order's
// limit; a start order given again carries the new one.
class StepLimitChangeOutboundTransaction : public StartdStepOrder {
 public:
  StepLimitChangeOutboundTransaction(std::string step_id, std::string machine, int64_t hard,
                                     int64_t soft);
  void do_command() override;

 protected:
  void tell(Schedd&) override {}

 private:
  int64_t _hard, _soft;
};

// A step report to the central manager: the step id, then (all but Starting, Preempted and
// Resumed) the dispatch time, then the report's own field: the completion code (Completed), the hold-and-vacate
// flag (Vacated) or the rejecting machine (Rejected). The central manager answers one int
// (1 recorded, 0 refused); no answer is retried. A refused end stays owed to a send-all.
class StepReportOutboundTransaction : public OutboundTransAction {
 public:
  enum : int {
    REMOVED = 8, STARTED = 9, COMPLETED = 10, REJECTED = 11, VACATED = 12, PREEMPTED = 98,
    RESUMED = 99, STARTING = 114
  };
  StepReportOutboundTransaction(int code, std::string step_id, int32_t dispatch_time,
                                int32_t value = 0, std::string machine = std::string());
  void do_command() override;
  void set_thread_control() override;
  // Another attempt only after a connection that gave no answer.
  int reInit(int attempt) override;
  void dequeued() override;
  static const char* reportName(int code);

 private:
  std::string _step_id;
  int32_t _dispatch_time;
  int32_t _value;
  std::string _machine;
  int _answered = 0;
  int _taken = 0;
  bool _told = false;
};

// 255 from the startd of a step's machine, as soon as the step's program has been reaped:
// the step's report, taken as an answer to the status order (252) from that machine.
// Answered with one int: 1 taken, 0 refused (not from a startd over TCP).
class StepEndedInboundCommand : public InboundTransAction {
 public:
  StepEndedInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
