#include "peers/startd/StartdCommands.h"

#include <signal.h>

#include "peers/startd/Startd.h"
#include "peers/startd/StartdCkpt.h"
#include "peers/startd/StepOrder.h"
#include "client/VtQueryZormStat.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/NetStream.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "model/VtMCluster.h"
#include "net/PeerIdentity.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

int readId(VtStream& s, std::string& id) {
  string t;
  if (!s.route(t) || t.length() > static_cast<int>(StepOrder::MAX_TEXT)) return 0;
  id = t.c_str();
  return 1;
}

// The report in the form the requester's version reads.
int answerReport(TransAction& t, VtStream& s, StepReport& r) {
  s.encode();
  return r.route(s, t.remoteVersion()) && s.endofrecord(1);
}

const char* peerName(Machine* m) { return m ? m->name().c_str() : "unknown"; }

// Whether the peer is a central manager of the configuration, proven by its credential.
bool from_central_manager(const InboundTransAction& t) {
  static const char* const who = "bool from_central_manager(const InboundTransAction&)";
  const PeerIdentity* p = t.peer();
  if (!p || p->kind() == PeerIdentity::LOCAL || p->source() != PeerIdentity::SOURCE_MUNGE)
    return false;
  ConfigReadGuard g(who);
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return false;
  for (const std::string& cm : trees->central_manager_list())
    if (cm == p->machine_name().c_str()) return true;
  return false;
}

// Every sender but another cluster's daemon has the role the command table asked for; that
// one is taken as StartdCommands::remoteStepOrderSender says. True: taken.
bool step_order_sender(const InboundTransAction& t, const char* name) {
  static const char* const who = "bool step_order_sender(const InboundTransAction&, const char*)";
  const PeerIdentity* p = t.peer();
  if (!p || !(p->roles & ROLE_REMOTE_CLUSTER)) return true;
  std::string why;
  int ok = 0;
  {
    ConfigReadGuard g(who);
    ok = StartdCommands::remoteStepOrderSender(*p, why);
  }
  if (ok) return true;
  dprintfx(D_ALWAYS, "%s from %s refused: %s.\n", name, p->describe(), why.c_str());
  return false;
}

}  // namespace

int StartdCommands::remoteStepOrderSender(const PeerIdentity& peer, std::string& why) {
  static const char* const who = "int StartdCommands::remoteStepOrderSender(const PeerIdentity&, std::string&)";
  VtCluster* here = VtConfig::this_cluster;
  if (!here || !here->isScaleAcrossLocal()) {
    why = "this cluster is no scale-across local cluster";
    return 0;
  }
  VtMCluster* c = here->getRemoteClusterOfHost(peer.machine_name());
  const bool main = c && c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN);
  if (c) c->rel_ref(who);
  if (!main) {
    why = "its host is no schedd host of the scale-across main cluster";
    return 0;
  }
  return 1;
}

void StartdCommands::fill(CommandTable& t) {
  // The step orders come from a schedd of this cluster, or from the scale-across main
  // cluster's schedd for a share of its step (step_order_sender).
  t.set(START_STEP, "StartStep", CommandDriver<StartStepCommand>::run, CommandTable::DEFAULT_ROLES | ROLE_REMOTE_CLUSTER);
  t.set(REMOVE_STEP, "RemoveStep", CommandDriver<RemoveStepCommand>::run,
        CommandTable::DEFAULT_ROLES | ROLE_REMOTE_CLUSTER);
  t.set(STEP_STATUS, "StepStatus", CommandDriver<StepStatusCommand>::run,
        CommandTable::DEFAULT_ROLES | ROLE_REMOTE_CLUSTER);
  t.set(DRAIN, "Drain", CommandDriver<StartdControlCommand>::run, ROLE_MASTER);
  t.set(RESUME, "Resume", CommandDriver<StartdControlCommand>::run, ROLE_MASTER);
  t.set(SUSPEND, "Suspend", CommandDriver<StartdControlCommand>::run, ROLE_MASTER);
  // The central manager's credential is a daemon's of its machine: the master role.
  t.set(FLUSH, "Flush", CommandDriver<StartdControlCommand>::run, ROLE_MASTER);
  t.set(DRAIN_CLASS, "DrainClass", CommandDriver<StartdClassCommand>::run, ROLE_MASTER);
  t.set(RESUME_CLASS, "ResumeClass", CommandDriver<StartdClassCommand>::run, ROLE_MASTER);
  t.set(ACCT_EVENT, "AcctEvent", CommandDriver<StartdAcctEventCommand>::run, ROLE_MASTER);
  t.set(STEP_LIMIT, "StepLimit", CommandDriver<StepLimitCommand>::run);
  t.set(STEP_LIMIT_CHANGE, "StepLimitChange", CommandDriver<StepLimitChangeCommand>::run);
  t.set(SUSPEND_STEP, "SuspendStep", CommandDriver<SignalStepCommand>::run);
  t.set(RESUME_STEP, "ResumeStep", CommandDriver<SignalStepCommand>::run);
  t.set(VERIFY_JOBS, "VerifyJobs", CommandDriver<VerifyJobsCommand>::run);
  t.set(CM_NOTIFY, "CMnotify", CommandDriver<StartdCMnotifyCommand>::run, ROLE_MASTER);
  // Any user asks for the figures of a running step (vtq -w), as the uid it proves.
  t.set(ZORM_STAT, "ZormStat", CommandDriver<ZormStatCommand>::run);
  t.set_user_command(ZORM_STAT);
  StartdCkpt::fill(t);
}

void StartdCMnotifyCommand::set_thread_control() { Thread::loseControl(); }

void StartdCMnotifyCommand::do_command() {
  const PeerIdentity* p = peer();
  Startd* sd = Startd::theStartd;
  if (!sd || !p || !sd->isOwnMaster(*p)) {
    dprintfx(D_ALWAYS, "CMnotify from %s refused: only the master of machine %s gives it.\n",
             p ? p->describe() : "an unknown peer", sd ? sd->machineName().c_str() : "");
    _status = 0;
    return;
  }
  string name;
  int read = Machine::readCentralManagerNotice(*_stream, name);
  if (read == 0) _status = 0;
  if (read != 1) return;
  sd->centralManagerChanged(name.c_str());
}

void StartdControlCommand::set_thread_control() { Thread::loseControl(); }

void StartdControlCommand::do_command() {
  int code = routeFlag() & 0xffffff;
  const PeerIdentity* p = peer();
  Startd* sd = Startd::theStartd;
  const bool master_peer = sd && p && sd->isOwnMaster(*p);
  // A central manager on the startd's own host speaks with the same credential as the
  // master there: its transactions say so by their origin.
  const bool cm = from_central_manager(*this) &&
                  (!master_peer || _stream->peer_origin() == CENTRAL_MANAGER_ORIGIN);
  const bool master = master_peer && !cm;
  const bool taken = code == StartdCommands::FLUSH ? cm
                     : code == StartdCommands::RESUME ? cm || master
                                                      : master;
  if (!sd || !taken) {
    const std::string machine = sd ? sd->machineName() : std::string();
    const std::string who = code == StartdCommands::FLUSH ? "a central manager of the configuration"
                            : code == StartdCommands::RESUME
                                ? "the master of machine " + machine + " or a central manager"
                                : "the master of machine " + machine;
    dprintfx(D_ALWAYS, "Order %d from %s refused: only %s gives it.\n", code,
             p ? p->describe() : "an unknown peer", who.c_str());
    _status = 0;
    return;
  }
  sd->control(code, master);
  _status = 1;
}

namespace {

// Reads the master's control request (85, 86, 61) of what: 1 taken; 0 unreadable (the
// connection closes); -1 read but refused: not from the master of the startd's machine.
int read_master_request(InboundTransAction& t, VtStream& s, Machine* machine, const char* name,
                        const char* what, CtlParms& request) {
  const PeerIdentity* p = t.peer();
  Startd* sd = Startd::theStartd;
  s.decode();
  if (!request.route(s)) {
    dprintfx(D_ALWAYS, "%s: cannot receive the %s from %s.\n", name, what,
             p ? p->describe() : peerName(machine));
    return 0;
  }
  if (!sd || !p || !sd->isOwnMaster(*p) ||
      (from_central_manager(t) && s.peer_origin() == StartdControlCommand::CENTRAL_MANAGER_ORIGIN)) {
    dprintfx(D_ALWAYS, "%s from %s refused: only the master of machine %s gives it.\n", name,
             p ? p->describe() : "an unknown peer", sd ? sd->machineName().c_str() : "");
    return -1;
  }
  return 1;
}

}  // namespace

void StartdClassCommand::set_thread_control() { Thread::loseControl(); }

void StartdClassCommand::do_command() {
  int code = routeFlag() & 0xffffff;
  const char* name = code == StartdCommands::DRAIN_CLASS ? "DrainClass" : "ResumeClass";
  CtlParms request;
  if (read_master_request(*this, *_stream, _machine, name, "class list", request) != 1) {
    _status = 0;
    return;
  }
  Startd::theStartd->control(code, true, &request);
  _status = 1;
}

void StartdAcctEventCommand::set_thread_control() { Thread::loseControl(); }

void StartdAcctEventCommand::do_command() {
  CtlParms request;
  if (read_master_request(*this, *_stream, _machine, "AcctEvent", "accounting event", request) != 1) {
    _status = 0;
    return;
  }
  if (request.names.empty() || request.names.front().empty()) {
    dprintfx(D_ALWAYS, "AcctEvent: the request names no event; nothing is captured.\n");
    _status = 1;
    return;
  }
  Startd::theStartd->captureEvent(request.names.front());
  _status = 1;
}

StartdStateOutboundTransaction::StartdStateOutboundTransaction(int code, const CtlParms* request)
    : OutboundTransAction(code, VT_STREAM_SOCKET), _has_request(request != nullptr) {
  if (request) _request = *request;
}

void StartdStateOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdStateOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && (!_has_request || _request.route(*s)) && s->endofrecord(1) ? 1 : 0;
  dprintfx(D_ALWAYS, "Order %d %s to the central manager.\n", code(),
           _status ? "passed on" : "could not be passed on");
}

void StartdShutdownOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdShutdownOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
  dprintfx(D_ALWAYS, "StartdShutdown: %s.\n",
           _status ? "sent to the central manager" : "could not be sent to the central manager");
}

void StartStepCommand::set_thread_control() { Thread::loseControl(); }

void StartStepCommand::do_command() {
  StepOrder order;
  if (!order.route(*_stream)) {
    dprintfx(D_ALWAYS, "StartStep: cannot receive the start order from %s.\n", peerName(_machine));
    _status = 0;
    return;
  }
  if (!step_order_sender(*this, "StartStep")) {
    StepReport refused;
    refused.step_id = order.step_id;
    refused.dispatch_time = order.dispatch_time;
    refused.state = StepReport::START_FAILED;
    refused.reason = "the sender may not start steps on this machine";
    _status = answerReport(*this, *_stream, refused);
    return;
  }
  dprintfx(D_ALWAYS, "StartStep: step %s from %s.\n", order.step_id.c_str(), peerName(_machine));
  // A schedd over TCP hears of the step's end at once; it asks the others (252). The main
  // cluster's schedd, checked above as the sender, is told at its host.
  std::string schedd;
  bool remote = false;
  if (const PeerIdentity* p = peer();
      p && p->kind() != PeerIdentity::LOCAL && p->source() == PeerIdentity::SOURCE_MUNGE &&
      (p->hasRole(ROLE_SCHEDD) || p->hasRole(ROLE_REMOTE_CLUSTER))) {
    schedd = p->machine_name().c_str();
    remote = !p->hasRole(ROLE_SCHEDD);
  }
  StepReport report;
  if (Startd::theStartd)
    Startd::theStartd->startStep(order, report, schedd, remote);
  _status = answerReport(*this, *_stream, report);
}

void RemoveStepCommand::set_thread_control() { Thread::loseControl(); }

void RemoveStepCommand::do_command() {
  std::string id;
  if (!readId(*_stream, id)) {
    dprintfx(D_ALWAYS, "RemoveStep: cannot receive the step id from %s.\n", peerName(_machine));
    _status = 0;
    return;
  }
  int rc = step_order_sender(*this, "RemoveStep") && Startd::theStartd ? Startd::theStartd->removeStep(id, "removed") : -1;
  dprintfx(D_ALWAYS, "RemoveStep: step %s from %s: %s.\n", id.c_str(), peerName(_machine),
           rc == 0 ? "killed" : "no such step running");
  _stream->encode();
  int32_t v = rc;
  _status = _stream->route(v) && _stream->endofrecord(1);
}

void StepStatusCommand::set_thread_control() { Thread::loseControl(); }

void StepStatusCommand::do_command() {
  std::string id;
  if (!readId(*_stream, id)) {
    dprintfx(D_ALWAYS, "StepStatus: cannot receive the step id from %s.\n", peerName(_machine));
    _status = 0;
    return;
  }
  StepReport report;
  if (Startd::theStartd && step_order_sender(*this, "StepStatus")) report = Startd::theStartd->stepReport(id);
  else report.step_id = id;
  _status = answerReport(*this, *_stream, report);
}

void SignalStepCommand::set_thread_control() { Thread::loseControl(); }

void SignalStepCommand::do_command() {
  int code = routeFlag() & 0xffffff;
  const char* name = code == StartdCommands::SUSPEND_STEP ? "SuspendStep" : "ResumeStep";
  std::string id;
  if (!readId(*_stream, id)) {
    dprintfx(D_ALWAYS, "%s: cannot receive the step id from %s.\n", name, peerName(_machine));
    _status = 0;
    return;
  }
  int sig = code == StartdCommands::SUSPEND_STEP ? SIGSTOP : SIGCONT;
  int rc = Startd::theStartd ? Startd::theStartd->signalStep(id, sig) : -1;
  dprintfx(D_ALWAYS, "%s: step %s from %s: %s.\n", name, id.c_str(), peerName(_machine),
           rc == 0 ? (sig == SIGSTOP ? "stopped" : "continued") : "no such step running");
  _stream->encode();
  int32_t v = rc;
  _status = _stream->route(v) && _stream->endofrecord(1);
}

void VerifyJobsCommand::set_thread_control() { Thread::loseControl(); }

void VerifyJobsCommand::do_command() {
  const PeerIdentity* p = peer();
  if (!from_central_manager(*this)) {
    dprintfx(D_ALWAYS, "VerifyJobs from %s refused: not a central manager of the configuration.\n",
             p ? p->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  if (Startd::theStartd) Startd::theStartd->verifySteps();
  _status = 1;
}

void StepLimitCommand::set_thread_control() { Thread::loseControl(); }

void StepLimitCommand::do_command() {
  std::string id;
  int32_t type = 0;
  if (!readId(*_stream, id) || !_stream->route(type)) {
    dprintfx(D_ALWAYS, "StepLimit: cannot receive the step limit from %s.\n", peerName(_machine));
    _status = 0;
    return;
  }
  const char* why = type == HARD_WALL_CLOCK ? "hard wall clock limit reached"
                                            : "soft wall clock limit reached";
  int rc = Startd::theStartd ? Startd::theStartd->removeStep(id, why) : -1;
  dprintfx(D_ALWAYS, "StepLimit: step %s from %s, limit type %d: %s.\n", id.c_str(),
           peerName(_machine), static_cast<int>(type), rc == 0 ? "killed" : "no such step running");
  _stream->encode();
  int32_t v = rc == 0 ? 1 : 0;
  _status = _stream->route(v) && _stream->endofrecord(1);
}

void StepLimitChangeCommand::set_thread_control() { Thread::loseControl(); }

void StepLimitChangeCommand::do_command() {
  std::string id;
  int64_t hard = 0, soft = 0;
  if (!readId(*_stream, id) || !_stream->route(hard) || !_stream->route(soft)) {
    dprintfx(D_ALWAYS, "StepLimitChange: cannot receive the new limits from %s.\n",
             peerName(_machine));
    _status = 0;
    return;
  }
  int rc = Startd::theStartd ? Startd::theStartd->changeLimit(id, hard, soft) : 0;
  dprintfx(D_ALWAYS, "StepLimitChange: step %s from %s, hard %lld, soft %lld: %s.\n", id.c_str(),
           peerName(_machine), static_cast<long long>(hard), static_cast<long long>(soft),
           rc == 1 ? "re-armed" : "no such step running");
  _stream->encode();
  int32_t v = rc;
  _status = _stream->route(v) && _stream->endofrecord(1);
}

void ZormStatCommand::set_thread_control() { Thread::loseControl(); }

void ZormStatCommand::do_command() {
  VtStream& s = *_stream;
  const PeerIdentity* p = peer();
  int32_t flags = 0;
  string id;
  if (!s.route(flags) || !s.route(id) ||
      static_cast<uint32_t>(id.length()) > VtQueryZormStat::MAX_STEP_ID) {
    dprintfx(D_ALWAYS, "ZormStat: cannot receive the request from %s.\n",
             p ? p->describe() : peerName(_machine));
    _status = 0;
    return;
  }
  int32_t result;
  ZormStat stat;
  if (!p || !p->has_credentials() ||
      (p->source() != PeerIdentity::SOURCE_LOCAL && p->source() != PeerIdentity::SOURCE_MUNGE)) {
    dprintfx(D_ALWAYS, "ZormStat: refused: the connection proves no user.\n");
    result = VtQueryZormStat::REFUSED;
  } else if (flags != VtQueryZormStat::QUERY_STEP) {
    dprintfx(D_ALWAYS, "ZormStat: refused: uid %d asks with query flags %d, not a step.\n",
             static_cast<int>(p->uid()), static_cast<int>(flags));
    result = VtQueryZormStat::REFUSED;
  } else {
    result = Startd::theStartd ? Startd::theStartd->workload(id.c_str(), stat)
                               : VtQueryZormStat::NOT_RUNNING;
    dprintfx(D_ALWAYS, "ZormStat: step %s for uid %d: %d.\n", log_escaped(id.c_str()).c_str(),
             static_cast<int>(p->uid()), static_cast<int>(result));
  }
  _status = VtQueryZormStat::writeReply(s, result, &stat);
}

void StartdInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoOutboundTransaction::do_command() {
  VtStream* s = stream();
  datum d;
  d.dptr = _buffer.data();
  d.dsize = static_cast<int>(_buffer.size());
  _status = s && s->route(d) && s->endofrecord(1) ? 1 : 0;
  dprintfx(D_ALWAYS, "StartdInfo: machine report of %u bytes %s.\n",
           static_cast<unsigned>(_buffer.size()), _status ? "sent" : "could not be sent");
}

void StepEndedOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void StepEndedOutboundTransaction::do_command() {
  VtStream* s = stream();
  int32_t taken = 0;
  _status = 0;
  if (s && _report.route(*s, _version) && s->endofrecord(1)) {
    s->decode();
    _status = s->skiprecord() && s->route(taken) ? 1 : 0;
  }
  dprintfx(D_ALWAYS, "StepEnded: step %s %s.\n", _report.step_id.c_str(),
           !_status     ? "could not be reported to its schedd"
           : taken == 1 ? "reported to its schedd"
                        : "reported; its schedd did not take it");
}
