// The schedd's transactions: the command table of the inbound ones, SubmitJob (240), the
// submission of a job by a command of this host, and JobNew (7), the hand-over of a queued
// job to the central manager (docs/wire.md).
#pragma once

#include <cstdint>
#include <string>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "process/ProcessCommands.h"

class Job;

class CommandTable;

namespace ScheddCommands {
// Writes the schedd's entries into the table.
void fill(CommandTable& table);
// Whether the transaction's peer is a central manager of the configuration (logged, with
// the order's name, when not).
bool from_central_manager(const InboundTransAction& t, const char* name);
// Writes an answer of one int and ends the record: 1, or 0 when that fails.
int answer_int(VtStream& s, int32_t v);
// Reads or writes a text as an XDR string: 1, or 0.
int route_text(VtStream& s, std::string& v);
}   // namespace ScheddCommands

// 240: the job, the job command file's name and text, the monitor program and argument,
// the cluster list and option. The owner is the uid the kernel names for a local
// connection, or the uid of a TCP connection's MUNGE credential. A cluster list naming
// another cluster is followed by the submitter's credential for it, and the job is passed
// on to that cluster (ScheddRemote).
// Answered with the result, the schedd's host, the job number, the step count and a message.
class SubmitJobCommand : public InboundTransAction {
 public:
  // Longest message an answer carries.
  static constexpr size_t MAX_MESSAGE = 4096;

  SubmitJobCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  // schedd_host empty: this schedd's.
  int answer(int32_t result, int32_t number, int32_t steps, const std::string& message,
             const std::string& schedd_host = "");
};

// 25: the central manager asks for every job the schedd holds (an empty record). Answered
// with each held job, then the end element, in the form JobNew uses.
class SendAllJobsCommand : public InboundTransAction {
 public:
  static constexpr int SEND_ALL_JOBS = 25;

  SendAllJobsCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
  // The command table's refusal of a peer that is no central manager: logged, closed.
  static int refuse(VtStream& s, Machine* m, void* arg);
};

// 3, 109, 110: the central manager's job start order. After the header: the step id, for
// 109 the cluster's name and the dispatch time, for 110 the run clusters, then the step
// record (its machines and dispatch time). Answered with one int: 1 taken, 0 refused.
class JobStartInboundCommand : public InboundTransAction {
 public:
  enum : int { JOB_START = 3, REMOTE_JOB_START = 109, SCALE_ACROSS_JOB_START = 110 };
  JobStartInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  // 109 from another cluster's central manager (the rest of the order still to read).
  void remoteShare(const std::string& id, const std::string& cluster, int32_t dispatch);
};

// 133: the central manager's terminate order: step id, requester, mode (0 remove, 1 vacate,
// 2 vacate and user hold, 3 vacate and system hold). Answered with one int: 1 taken, 0
// refused.
class JobTerminateInboundCommand : public InboundTransAction {
 public:
  enum : int { JOB_TERMINATE = 133 };
  JobTerminateInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 118: the central manager may be sent to again (an empty record): it has taken in the
// send-all reply. Answered with int 1: this schedd's queue to the central manager is never
// held back; the refused ends the reply carried are delivered.
class EnableNegotiatorQueueCommand : public InboundTransAction {
 public:
  static constexpr int ENABLE_NEGOTIATOR_QUEUE = 118;

  EnableNegotiatorQueueCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 131: the exchange of the reservation lists: every reservation the schedd stores, then the
// end marker (an integer element), then the end of the record; the central manager's answer
// list is read up to its integer end marker and each reservation of it is stored.
class SendAllReservationsCommand : public InboundTransAction {
 public:
  static constexpr int SEND_ALL_RESERVATIONS = 131;

  SendAllReservationsCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 67: the master of this machine names the central manager (a string; empty: the first of
// the configuration). The schedd reports to it and asks to be reset; no answer.
class CMnotifyCommand : public InboundTransAction {
 public:
  static constexpr int CM_NOTIFY = 67;

  CMnotifyCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 45, 46: the master of this machine drains the schedd or resumes it (an empty record, no
// answer). From any other peer it is logged and changes nothing.
class ScheddControlCommand : public InboundTransAction {
 public:
  enum : int { DRAIN = 45, RESUME = 46 };

  ScheddControlCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 113, 145: the master of this machine turns job accounting (113) or reservation
// accounting (145) on or off (one XDR int, no answer; the frame's switch checks the sender
// and the value).
class ScheddAccountingCommand : public InBinaryControlCommand {
 public:
  ScheddAccountingCommand(VtStream& s, Machine* m) : InBinaryControlCommand(s, m) {}

 protected:
  void apply(bool on) override;
};

// 23: the schedd's report, its machine record with the schedd state (0 available, 1
// drained, 2 draining), then the end of record. The central manager answers nothing.
// 19: the same record as one buffer (xdr_bytes holding one XDR record); the central
// manager answers one int, its FAIR_SHARE_INTERVAL (0: fair share is off there), which the
// schedd's fair share table follows (Schedd::fairShareAnswered).
class ScheddInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int SCHEDD_INFO = 23;
  static constexpr int SCHEDD_INFO_BUFFER = 19;

  ScheddInfoOutboundTransaction(std::string host, int32_t state, int code = SCHEDD_INFO)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _host(std::move(host)), _state(state) {}
  void do_command() override;
  void set_thread_control() override;
  // A 19 no longer under way: the schedd may send the next.
  void dequeued() override;

 private:
  std::string _host;
  int32_t _state;
  bool _told = false;
};

// 22: the schedd (re)started and asks to be reset: an empty record, no answer.
class ScheddResetOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int SCHEDD_RESET = 22;

  ScheddResetOutboundTransaction() : OutboundTransAction(SCHEDD_RESET, VT_STREAM_SOCKET) {}
  void do_command() override;
  void set_thread_control() override;
};

// 7: one job in the form the central manager's intake reads (the job, then the end
// element); the central manager answers int 1 once it has read them. Any other answer or
// none is logged as a failure; the job stays in the spool either way, and one given up is
// handed over again later (Schedd::handOverFailed).
class JobNewOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int JOB_NEW = 7;

  // Holds a reference on the job until it is destroyed.
  explicit JobNewOutboundTransaction(Job* job);
  ~JobNewOutboundTransaction() override;
  void do_command() override;
  void set_thread_control() override;
  // Another attempt only after a connection that gave no answer.
  int reInit(int attempt) override;
  void purge() override;
  // Given up: the schedd hands the job over again later.
  void dropped() override;

  // 1 once the central manager has answered that it took the job.
  int taken() const { return _taken; }

 private:
  Job* _job;
  std::string _name;
  int _taken = 0;
  int _refused = 0;
};
