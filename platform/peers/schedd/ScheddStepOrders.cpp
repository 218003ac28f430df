/*
 * Carries the schedd's side of the exchanges about steps: orders to startds, reports to the
 * central manager, and the end report a startd sends by itself. An outbound do_command writes its
 * fields, closes the record, turns the stream to decoding and reads one answer, leaving the result
 * in _status. What a startd answered reaches the Schedd from do_command, if at all, while dequeued
 * runs later and closes the exchange with it. Where a class keeps _answered, that flag links the
 * two: do_command sets it once an answer was read, and dequeued uses it to choose what the Schedd
 * hears.
 */
#include "peers/schedd/ScheddStepOrders.h"

#include "core/VtStream.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "peers/startd/StartdCommands.h"
#include "sync/Thread.h"

namespace {

// Routes a local copy because the stream needs a modifiable string. It therefore serves only for
// sending: a decoded value would be lost with the copy.
int route_id(VtStream& s, const std::string& id) {
  string t(id.c_str());
  return s.route(t);
}

// The last known protocol version of machine (this build's when it has no record). Asked of
// the machine itself: a queue's thread may still run while the process exits.
int version_of(const std::string& machine) {
  Machine* m = Machine::find_machine(machine.c_str());
  int v = m ? m->getLastKnownVersion() : VT_PROTOCOL_VERSION;
  // A found machine comes with a reference to give back, so the version is read first and the
  // pointer is not used after this.
  if (m) m->rel_ref("version_of");
  return v;
}

// The answer record's report, in the form of the version of machine's startd: 1, or 0 when
// none could be read.
int read_report(const std::string& machine, VtStream& s, StepReport& r) {
  // The stream was encoding the order until now. The report is routed only once skiprecord has
  // reached the answer record, so on failure r may be untouched or partly filled.
  s.decode();
  return s.skiprecord() && r.route(s, version_of(machine));
}

}   // namespace

// ---- 250 ----

StartStepOutboundTransaction::StartStepOutboundTransaction(const StepOrder& order,
                                                           std::string machine)
    : OutboundTransAction(StartdCommands::START_STEP, VT_STREAM_SOCKET),
      _order(order),
      _machine(std::move(machine)) {}

void StartStepOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartStepOutboundTransaction::do_command() {
  VtStream* s = stream();
  if (!s || !_order.route(*s) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "StartStep: the start order of step %s cannot be sent to the startd on %s.\n",
             _order.step_id.c_str(), _machine.c_str());
    _status = 0;
    return;
  }
  // The answer must name the step that was ordered. A report for another step counts as no answer:
  // _status becomes 0 and startdAnswered is not called with it.
  StepReport r;
  if (!read_report(_machine, *s, r) || r.step_id != _order.step_id) {
    dprintfx(D_ALWAYS, "StartStep: no answer from the startd on %s for step %s.\n", _machine.c_str(),
             _order.step_id.c_str());
    _status = 0;
    return;
  }
  _status = 1;
  if (Schedd* sd = Schedd::theSchedd) sd->startdAnswered(_machine, r);
}

// Runs the same way for an answered and an unanswered order, since startdOrderDone is given no
// outcome. _told is set even when there is no Schedd, so a repeated call only reaches the base
// class.
void StartStepOutboundTransaction::dequeued() {
  if (!_told)
    if (Schedd* sd = Schedd::theSchedd) sd->startdOrderDone(_order.step_id, _machine);
  _told = true;
  OutboundTransAction::dequeued();
}

// ---- 251 to 254 ----

StartdStepOrder::StartdStepOrder(int command, std::string step_id, std::string machine)
    : OutboundTransAction(command, VT_STREAM_SOCKET),
      _step_id(std::move(step_id)),
      _machine(std::move(machine)) {}

void StartdStepOrder::set_thread_control() { Thread::loseControl(); }

// Final, so that the once-only rule holds for every derived order; these vary only tell. By this
// time do_command has left _answered at 1 or at its initial 0.
void StartdStepOrder::dequeued() {
  if (!_told)
    if (Schedd* sd = Schedd::theSchedd) tell(*sd);
  _told = true;
  OutboundTransAction::dequeued();
}

// The shared exchange for orders that send only the step id and get one int back. Callers must
// return on 0 without using answer, as it may never have been read.
int StartdStepOrder::sendIdReadAnswer(const char* name, const char* unsent, int32_t& answer) {
  VtStream* s = stream();
  if (!s || !route_id(*s, _step_id) || !s->endofrecord(1)) {
    // The format given as unsent must take three strings in this order: name, step id, machine.
    dprintfx(D_ALWAYS, unsent, name, _step_id.c_str(), _machine.c_str());
    _status = 0;
    return 0;
  }
  s->decode();
  if (!s->skiprecord() || !s->route(answer)) {
    dprintfx(D_ALWAYS, "%s: no answer from the startd on %s for step %s.\n", name,
             _machine.c_str(), _step_id.c_str());
    _status = 0;
    return 0;
  }
  // Set for whatever int arrived. A startd that answers -1 has still answered, so tell does not
  // treat the order as unanswered.
  _answered = 1;
  _status = 1;
  return 1;
}

// ---- 252 ----

StepStatusOutboundTransaction::StepStatusOutboundTransaction(std::string step_id,
                                                             std::string machine)
    : StartdStepOrder(StartdCommands::STEP_STATUS, std::move(step_id), std::move(machine)) {}

// Does not use sendIdReadAnswer because the startd answers with a whole report instead of an int.
// The conditions run left to right: nothing is read before the id's record has been closed.
void StepStatusOutboundTransaction::do_command() {
  VtStream* s = stream();
  StepReport r;
  if (!s || !route_id(*s, _step_id) || !s->endofrecord(1) || !read_report(_machine, *s, r) ||
      r.step_id != _step_id) {
    dprintfx(D_ALWAYS, "StepStatus: no report from the startd on %s for step %s.\n",
             _machine.c_str(), _step_id.c_str());
    _status = 0;
    return;
  }
  _status = 1;
  _answered = 1;
  if (Schedd* sd = Schedd::theSchedd) sd->startdAnswered(_machine, r);
}

// The order is closed on either outcome, and before the missing answer is passed on. After an
// answered order only the first call is made, as do_command has already handed over the report.
void StepStatusOutboundTransaction::tell(Schedd& sd) {
  sd.startdOrderDone(_step_id, _machine);
  if (!_answered) sd.statusUnanswered(_step_id, _machine);
}

// ---- 253, 254 ----

SignalStepOutboundTransaction::SignalStepOutboundTransaction(std::string step_id,
                                                             std::string machine, bool resume)
    : StartdStepOrder(resume ? StartdCommands::RESUME_STEP : StartdCommands::SUSPEND_STEP,
                      std::move(step_id), std::move(machine)),
      _resume(resume) {}

// Turns the startd's answer into the last argument of signalAnswered: answer 0 gives 1
// (signalled), any other int, such as -1, gives 0 (nothing runs there). The third value, -1, comes
// from tell when no answer was read, so do_command and tell never both report the same order.
void SignalStepOutboundTransaction::do_command() {
  const char* name = _resume ? "ResumeStep" : "SuspendStep";
  int32_t answer = -100;
  if (!sendIdReadAnswer(name, "%s: the order for step %s cannot be sent to the startd on %s.\n", answer))
    return;
  dprintfx(D_ALWAYS, "%s: the startd on %s %s step %s.\n", name, _machine.c_str(),
           answer == 0 ? (_resume ? "continued" : "stopped") : "runs nothing of", _step_id.c_str());
  if (Schedd* sd = Schedd::theSchedd) sd->signalAnswered(_step_id, _machine, _resume, answer == 0 ? 1 : 0);
}

void SignalStepOutboundTransaction::tell(Schedd& sd) {
  if (!_answered) sd.signalAnswered(_step_id, _machine, _resume, -1);
}

// ---- 251 ----

RemoveStepOutboundTransaction::RemoveStepOutboundTransaction(std::string step_id,
                                                             std::string machine)
    : StartdStepOrder(StartdCommands::REMOVE_STEP, std::move(step_id), std::move(machine)) {}

// The answer is only logged here. Neither 0 nor -1 is passed to the Schedd, which hears from this
// order only through tell, when no answer came.
void RemoveStepOutboundTransaction::do_command() {
  int32_t answer = -100;
  if (!sendIdReadAnswer("RemoveStep",
                        "%s: the remove order of step %s cannot be sent to the startd on %s.\n", answer))
    return;
  dprintfx(D_ALWAYS, "RemoveStep: the startd on %s %s step %s.\n", _machine.c_str(),
           answer == 0 ? "killed the processes of" : "runs nothing of", _step_id.c_str());
}

// An answer of -1 does not count as unanswered, so it does not lead to removeUnanswered.
void RemoveStepOutboundTransaction::tell(Schedd& sd) {
  if (!_answered) sd.removeUnanswered(_step_id, _machine);
}

// ---- 256 ----

StepLimitChangeOutboundTransaction::StepLimitChangeOutboundTransaction(std::string step_id,
                                                                       std::string machine,
                                                                       int64_t hard, int64_t soft)
    : StartdStepOrder(StartdCommands::STEP_LIMIT_CHANGE, std::move(step_id), std::move(machine)),
      _hard(hard),
      _soft(soft) {}

void StepLimitChangeOutboundTransaction::do_command() {
  VtStream* s = stream();
  // Copies, because route takes modifiable values; the log line below still prints the limits as
  // ordered.
  int64_t hard = _hard, soft = _soft;
  int32_t answer = -100;
  if (!s || !route_id(*s, _step_id) || !s->route(hard) || !s->route(soft) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "StepLimitChange: the new limits of step %s cannot be sent to the startd "
             "on %s.\n", _step_id.c_str(), _machine.c_str());
    _status = 0;
    return;
  }
  s->decode();
  if (!s->skiprecord() || !s->route(answer)) {
    dprintfx(D_ALWAYS, "StepLimitChange: no answer from the startd on %s for step %s.\n",
             _machine.c_str(), _step_id.c_str());
    _status = 0;
    return;
  }
  _answered = 1;
  _status = 1;
  // Success is 1 here, unlike the suspend, resume and remove orders, where it is 0.
  dprintfx(D_ALWAYS, "StepLimitChange: the startd on %s %s step %s (hard %lld, soft %lld).\n",
           _machine.c_str(), answer == 1 ? "re-armed the wall clock limit of" : "runs nothing of",
           _step_id.c_str(), static_cast<long long>(_hard), static_cast<long long>(_soft));
}

// ---- reports to the central manager ----

StepReportOutboundTransaction::StepReportOutboundTransaction(int code, std::string step_id,
                                                             int32_t dispatch_time,
                                                             int32_t value, std::string machine)
    : OutboundTransAction(code, VT_STREAM_SOCKET),
      _step_id(std::move(step_id)),
      _dispatch_time(dispatch_time),
      _value(value),
      _machine(std::move(machine)) {}

// Gives a name for any code, never null, so callers can print the result directly.
const char* StepReportOutboundTransaction::reportName(int code) {
  switch (code) {
    case STARTING: return "JobStarting";
    case STARTED: return "JobStarted";
    case COMPLETED: return "JobCompleted";
    case REMOVED: return "JobRemoved";
    case VACATED: return "JobVacated";
    case REJECTED: return "JobRejected";
    case PREEMPTED: return "JobPreempted";
    case RESUMED: return "JobResumed";
    case 174: return "RemoteJobRejected";
    case 175: return "RemoteJobStarted";
    case 176: return "RemoteJobRemoved";
    case 177: return "RemoteJobVacated";
    case 178: return "RemoteJobCompleted";
    case 179: return "RemoteStartingJob";
    default: return "StepReport";
  }
}

void StepReportOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// The fields depend on the code, and the reader must expect the same ones. With dispatch time 1000
// and value 3, COMPLETED sends the id, 1000, 3; STARTED sends the id, 1000; RESUMED sends the id
// alone.
void StepReportOutboundTransaction::do_command() {
  VtStream* s = stream();
  const char* name = reportName(code());
  // A remote report (another cluster's share) has the fields of its local twin.
  const int local = ScheddScaleAcross::localReportCode(code());
  bool ok = s && route_id(*s, _step_id);
  if (ok && local != STARTING && local != PREEMPTED && local != RESUMED) {
    // A copy is routed, so the member stays as it was for another attempt.
    int32_t t = _dispatch_time;
    ok = s->route(t);
  }
  if (ok && (local == COMPLETED || local == VACATED)) {
    int32_t v = _value;
    ok = s->route(v);
  }
  if (ok && local == REJECTED) ok = route_id(*s, _machine);
  // A null stream has already made ok false, so endofrecord is not reached through it.
  if (!ok || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: the report of step %s cannot be sent to the central manager.\n", name,
             _step_id.c_str());
    _status = 0;
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: the central manager gave no answer for step %s.\n", name,
             _step_id.c_str());
    _status = 0;
    return;
  }
  // An answer and an acceptance are kept apart. With ack 0, _answered is 1, _taken is 0 and
  // _status is 1: the exchange worked, the report was refused, and reInit asks for no further
  // attempt.
  _answered = 1;
  _taken = ack == 1;
  _status = 1;
  if (ack == 1)
    dprintfx(D_ALWAYS, "%s: step %s reported to the central manager.\n", name, _step_id.c_str());
  else
    dprintfx(D_ALWAYS, "%s: the central manager answered %d for step %s: it did not record the report.\n",
             name, static_cast<int>(ack), _step_id.c_str());
}

// The attempt number is ignored, so no limit on attempts is set here.
int StepReportOutboundTransaction::reInit(int) { return _answered ? 0 : 1; }

// The two flags give reportDone three cases: 0 and 0 for no answer, 1 and 0 for a refusal, 1 and 1
// for a recorded report.
void StepReportOutboundTransaction::dequeued() {
  // A remote report ends with its answer: the share it reports is followed no further.
  if (!_told && ScheddScaleAcross::localReportCode(code()) == code())
    if (Schedd* sd = Schedd::theSchedd) sd->reportDone(_step_id, code(), _answered, _taken);
  _told = true;
  OutboundTransAction::dequeued();
}

// ---- 255 ----

void StepEndedInboundCommand::set_thread_control() { Thread::loseControl(); }

void StepEndedInboundCommand::do_command() {
  StepReport r;
  // The report is read in the layout of the sender's version. If that fails, the method returns
  // without sending an answer.
  if (!r.route(*_stream, remoteVersion())) {
    dprintfx(D_ALWAYS, "StepEnded: cannot receive the step's report from %s.\n",
             peer() ? peer()->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  // The role is the startd's, proven over TCP: the machine is the credential's.
  const PeerIdentity* p = peer();
  // Stays 0 on each refusal below, and also when there is no Schedd, so all of these share the one
  // reply at the end.
  int32_t taken = 0;
  if (!p || p->kind() == PeerIdentity::LOCAL || p->machine_name().empty()) {
    dprintfx(D_ALWAYS, "StepEnded from %s refused: not the startd of a machine.\n",
             p ? p->describe() : "an unknown peer");
  } else if (Schedd* sd = Schedd::theSchedd) {
    // Another cluster's startd is heard only for a step whose share runs on its machine.
    const std::string machine = p->machine_name().c_str();
    std::string cluster, why;
    // Checks the sender's machine, taken from its identity, against the step named in the report,
    // before the report can change anything. A non-empty cluster marks a sender from another
    // cluster; why is filled for the refusal's log line.
    if (!sd->stepEndSender(machine, r.step_id, cluster, why)) {
      dprintfx(D_ALWAYS, "StepEnded from %s refused: %s.\n", p->describe(), why.c_str());
    } else {
      if (!cluster.empty())
        dprintfx(D_ALWAYS, "StepEnded: the report of step %s from %s of cluster %s is taken.\n", r.step_id.c_str(),
                 machine.c_str(), cluster.c_str());
      sd->startdAnswered(machine, r);
      taken = 1;
    }
  }
  _stream->encode();
  // _status tells whether the reply went out, not whether the report was taken: a refusal that was
  // sent gives 1.
  _status = _stream->route(taken) && _stream->endofrecord(1);
}
