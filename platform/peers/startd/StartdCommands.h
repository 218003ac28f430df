// The startd's transactions: the step orders it takes (start 250, remove 251, status 252,
// suspend 253, resume 254, the schedd's limit change 256, and the central manager's step limit 90 and verify 50), the master's orders (drain 45, resume 46,
// suspend 48, class drain 85, class resume 86, accounting event 61) and its notice of the central manager (67),
// the central manager's resume 46 and flush 47, a user's workload statistics query (249),
// its machine report (20), the master's orders it passes on (45, 46, 85, 86) and its
// shutdown (27) to the central manager.
#pragma once

#include <string>

#include "net/InboundTransAction.h"
#include "peers/startd/StepOrder.h"
#include "net/OutboundTransAction.h"
#include "model/CtlParms.h"

class CommandTable;
class PeerIdentity;

namespace StartdCommands {
enum : int {
  START_STEP = 250, REMOVE_STEP = 251, STEP_STATUS = 252, SUSPEND_STEP = 253, RESUME_STEP = 254,
  STEP_LIMIT = 90, VERIFY_JOBS = 50, STARTD_INFO = 20,
  DRAIN = 45, RESUME = 46, FLUSH = 47, SUSPEND = 48, DRAIN_CLASS = 85, RESUME_CLASS = 86,
  STARTD_SHUTDOWN = 27, CM_NOTIFY = 67, STEP_ENDED = 255, STEP_LIMIT_CHANGE = 256,
  ZORM_STAT = 249, ACCT_EVENT = 61
};
void fill(CommandTable& table);
// A daemon of another cluster (PeerCheck's remote-cluster role) gives the step orders 250 to
// 252 only as a schedd of the scale-across main cluster (a host that cluster's stanza names
// among its inbound or outbound hosts) while this cluster is a scale-across local one: the
// main cluster's schedd runs a local cluster's share of its step. 1, or 0 with why. The
// caller holds the configuration lock for read.
int remoteStepOrderSender(const PeerIdentity& peer, std::string& why);
}  // namespace StartdCommands

// 250: a step to start. Answered with the step's report (Running or Start failed).
class StartStepCommand : public InboundTransAction {
 public:
  StartStepCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 251: the step id; its process group is killed. Answered with one int: 0, or -1 when no
// such step runs.
class RemoveStepCommand : public InboundTransAction {
 public:
  RemoveStepCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 252: the step id. Answered with the step's report.
class StepStatusCommand : public InboundTransAction {
 public:
  StepStatusCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 253, 254: the step id; the step's process group is stopped (SIGSTOP, 253) or continued
// (SIGCONT, 254). Answered with one int: 0 signalled, -1 no such step runs. The code is the
// order.
class SignalStepCommand : public InboundTransAction {
 public:
  SignalStepCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 50: the central manager asks the startd to verify the steps it runs (an empty record, no
// answer): the startd looks at each of its steps and reports its machine again.
class VerifyJobsCommand : public InboundTransAction {
 public:
  VerifyJobsCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 90: the central manager's step limit: the step id and the limit type (2 hard wall clock,
// 3 soft). The step's process group is killed. Answered with one int: 1 killed, 0 no such
// step runs.
class StepLimitCommand : public InboundTransAction {
 public:
  enum : int32_t { HARD_WALL_CLOCK = 2, SOFT_WALL_CLOCK = 3 };
  StepLimitCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 256: the schedd's new wall clock limits of a running step: the step id, the hard and the
// soft limit (hypers, seconds; -1 none, 2147483647 or more unlimited). The step's run is
// killed at the new hard limit, counted from its start as the order's limit was. Answered
// with one int: 1 re-armed, 0 no such step runs.
class StepLimitChangeCommand : public InboundTransAction {
 public:
  StepLimitChangeCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 67: the master of this machine names the central manager (a string; empty: the first of
// the configuration). The startd reports its machine to it; no answer.
class StartdCMnotifyCommand : public InboundTransAction {
 public:
  StartdCMnotifyCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 249: a user command (any proven user; the requester is the connection's identity): the
// query flags (4) and one step id. Answered with the result (VtQueryZormStat: 0 and the
// step's figures, 2 not running here, 3 consumable resources not enforced, -1 refused).
class ZormStatCommand : public InboundTransAction {
 public:
  ZormStatCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 20: the machine's report as one buffer (see docs/wire.md); no answer is read.
class StartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartdInfoOutboundTransaction(std::string buffer)
      : OutboundTransAction(StartdCommands::STARTD_INFO, VT_STREAM_SOCKET),
        _buffer(std::move(buffer)) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  std::string _buffer;
};

// 45, 46, 47, 48: an empty record; no answer. The code is the order. 45 and 48 come from
// the master of the startd's machine, 47 from a central manager of the configuration, 46
// from either; an order of the master (45, 46) goes on to the central manager, the central
// manager's never back. On a host that runs both, the header's origin tells the central
// manager's order (origin 3) from the master's.
class StartdControlCommand : public InboundTransAction {
 public:
  // The origin code of the central manager's transactions.
  static constexpr int CENTRAL_MANAGER_ORIGIN = 3;
  StartdControlCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 85, 86: the master's control request (CtlParms, the form of 71) naming the classes to
// drain or resume; from the master of the startd's machine only, passed on to the central
// manager; no answer. An unreadable record closes its connection.
class StartdClassCommand : public InboundTransAction {
 public:
  StartdClassCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 61: the master's accounting event (CtlParms, the form of 71, whose first name is the
// event's): each running step's usage so far is logged under the event's name
// (Startd::captureEvent); from the master of the startd's machine only; no answer. An
// unreadable record closes its connection; a request without an event name changes nothing.
class StartdAcctEventCommand : public InboundTransAction {
 public:
  StartdAcctEventCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 45, 46, 85, 86 to the central manager: the master's order the startd has carried out,
// empty or (85, 86) with the control request; no answer.
class StartdStateOutboundTransaction : public OutboundTransAction {
 public:
  StartdStateOutboundTransaction(int code, const CtlParms* request);
  void do_command() override;
  void set_thread_control() override;

 private:
  bool _has_request = false;
  CtlParms _request;
};

// 27: the startd stops; an empty record to the central manager's collector port, no answer.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
 public:
  StartdShutdownOutboundTransaction()
      : OutboundTransAction(StartdCommands::STARTD_SHUTDOWN, VT_STREAM_SOCKET) {}
  void do_command() override;
  void set_thread_control() override;
  // A stopping startd does not wait for retries.
  int reInit(int) override { return 0; }
};

// 255: to the schedd that ordered the step (its machine's address, SCHEDD_STREAM_PORT) as
// soon as the step's program has been reaped: the step's report. Answered with one int (1
// taken). The schedd's status order (252) still finds an end this does not deliver. The
// report takes the form of version, the schedd machine's last known protocol version.
class StepEndedOutboundTransaction : public OutboundTransAction {
 public:
  StepEndedOutboundTransaction(const StepReport& report, int version)
      : OutboundTransAction(StartdCommands::STEP_ENDED, VT_STREAM_SOCKET), _report(report),
        _version(version) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  StepReport _report;
  int _version;
};
