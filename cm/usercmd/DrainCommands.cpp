/*
 * Carries out drain, resume and flush requests that a machine's daemons send about their own
 * startd, for the whole startd or for single run classes. Each command gets its machine from
 * provenMachine() and takes that machine's write lock before touching it. Commands that change the
 * record finish in after_change(), which refreshes the server path, unlocks and then runs the
 * update that is due. Flush only queues an order and unlocks by itself.
 */
#include "cm/usercmd/DrainCommands.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CtlParms.h"
#include "model/VtRunpolicy.h"
#include "net/PeerIdentity.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/orders/StartdControlOrders.h"

namespace {

constexpr uint64_t D_USER_REQUEST = 1ULL << 41;  // the arrival of every user request

// Uses the model's clock when there is a model and the system time otherwise, narrowed to the 32
// bits stored in the machine record.
int32_t now_seconds() {
  cmModel* c = cmModel::themodel;
  return static_cast<int32_t>(c ? c->now() : ::time(nullptr));
}

}  // namespace

// ---- the record changes ----

void DrainCommand::drain(cmMachine& m) {
  // The caller holds the machine's write lock. Only the record changes here; no order goes to the
  // startd.
  m.set_startd_enteredstate(now_seconds());
  m.set_startd_state(string("Drain"));
}

bool DrainCommand::resume(cmMachine& m) {
  const string& state = m.startd_state();
  // Decided before set_startd_state() below replaces the old state. The result tells the caller
  // whether the startd must be sent a ResumeCommand.
  const bool order = state == "Suspend" || state == "Flush";
  m.set_startd_enteredstate(now_seconds());
  // The running starters: those the run classes hold, else one per job the startd runs.
  int64_t starters = 0, limit = 0;
  if (VtRunpolicy* policy = m.runpolicy()) {
    limit = policy->_max_starters;
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) starters += rc->_starters_in_use;
  }
  // The larger of the two counts is used. If the run classes hold 2 starters but the startd runs 3
  // jobs, starters becomes 3: a limit of 4 gives Running, a limit of 3 gives Busy.
  if (starters < m.startd_running()) starters = m.startd_running();
  // With no job running the state is Idle whatever the limit. Without a run policy the limit stays
  // 0, so one running job already gives Busy.
  const char* next = m.startd_running() <= 0 ? "Idle" : (starters >= limit ? "Busy" : "Running");
  m.set_startd_state(string(next));
  return order;
}

int DrainCommand::drainClasses(cmMachine& m, const std::vector<std::string>& names, bool drain) {
  VtRunpolicy* policy = m.runpolicy();
  // Also protects names.front() below, which needs a list that is not empty.
  if (!policy || names.empty()) return 0;
  int changed = 0;
  // Sets or clears just the DRAIN_CLASS bit and leaves the other bits of _drain alone. The count
  // covers classes marked, including those already in the wanted state.
  auto mark = [&](VtRunclass* rc) {
    if (drain) rc->_drain |= VtRunclass::DRAIN_CLASS;
    else rc->_drain &= ~VtRunclass::DRAIN_CLASS;
    ++changed;
  };
  // The word is recognised only as the first name; names after it are then ignored.
  if (names.front() == "allclasses") {
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) mark(rc);
    return changed;
  }
  // An unknown class is logged and skipped, and the remaining names are still handled.
  for (const std::string& name : names) {
    if (VtRunclass* rc = policy->runclass(string(name.c_str()))) mark(rc);
    else dprintfx(D_ALWAYS, "Class %s is not configured on machine %s; skipped.\n",
                  log_escaped(name).c_str(), m.name().c_str());
  }
  return changed;
}

// ---- the frame ----

cmMachine* DrainCommand::provenMachine(const char* what) {
  const PeerIdentity* p = peer();
  // Gives null both for no machine and for another kind of machine, and either way the request is
  // refused.
  cmMachine* m = dynamic_cast<cmMachine*>(_machine);
  bool proven = p && p->has_credentials() && m;
  if (proven && p->kind() == PeerIdentity::LOCAL) {
    // The central manager's own machine, for one of its daemons (their uid or root).
    proven = !p->user_only() && p->hasRole(ROLE_DAEMON);
  } else if (proven) {
    // A daemon of the machine its credential names, from one of that machine's addresses.
    proven = p->source() == PeerIdentity::SOURCE_MUNGE && !p->machine_name().empty() &&
             p->hasRole(ROLE_DAEMON) && m->nameCompare(p->machine_name()) == 0;
  }
  if (proven) return m;
  dprintfx(D_ALWAYS, "%s from %s refused: the connection proves no machine; nothing is changed.\n",
           what, p ? p->describe() : "an unknown peer");
  return nullptr;
}

void DrainCommand::orderStartd(cmMachine& m, OutboundTransAction* order, const char* name) {
  // The code is read before the order is handed to the queue; the order is not touched after that.
  int code = order->code();
  bool queued = m.queueStartd(order) == 1;
  dprintfx(D_ALWAYS, "%s (%d) to the startd of %s %s.\n", name, code, m.name().c_str(),
           queued ? "queued" : "could not be queued");
}

namespace {

// The caller enters holding the machine's write lock, taken under the same who, and must not use
// the lock afterwards because it is released here. The due server path update runs only after the
// unlock.
void after_change(cmMachine& m, const char* who, bool initiators) {
  // Set for class changes: the initiators are worked out anew before the scheduler is informed, so
  // it looks at the new values.
  if (initiators) {
    m.set_initiators();
    cmModel* c = cmModel::themodel;
    if (c && c->scheduler) c->scheduler->inform_changes(&m);
  }
  m.update_serverpath();
  m.unlock(who);
  m.run_due_serverpath_update();
}

}  // namespace

void DrainInboundTransaction::do_command() {
  static const char* const who = "virtual void DrainInboundTransaction::do_command()";
  dprintfx(D_USER_REQUEST, "@@@ DrainStartd\n");
  cmMachine* m = provenMachine("Drain");
  if (!m) return;
  m->writeLock(who);
  drain(*m);
  after_change(*m, who, false);
}

void ResumeInboundTransaction::do_command() {
  static const char* const who = "virtual void ResumeInboundTransaction::do_command()";
  dprintfx(D_USER_REQUEST, "@@@ ResumeStartd\n");
  cmMachine* m = provenMachine("Resume");
  if (!m) return;
  m->writeLock(who);
  // A copy, because resume() changes the state and the log line below shows both.
  const string before = m->startd_state();
  if (resume(*m)) orderStartd(*m, new ResumeCommand(), "ResumeCommand");
  dprintfx(D_ALWAYS, "Resume: the startd of %s goes from \"%s\" to \"%s\".\n", m->name().c_str(),
           before.c_str(), m->startd_state().c_str());
  after_change(*m, who, false);
}

void FlushInboundTransaction::do_command() {
  static const char* const who = "virtual void FlushInboundTransaction::do_command()";
  dprintfx(D_USER_REQUEST, "@@@ Flush Startd\n");
  cmMachine* m = provenMachine("Flush");
  if (!m) return;
  // The state and the server path follow the startd's next report.
  m->writeLock(who);
  // No field of the record is changed here, so after_change() is not needed and the lock is simply
  // released.
  orderStartd(*m, new FlushCommand(), "FlushCommand");
  m->unlock(who);
}

void DrainClassInboundTransaction::do_command() { classCommand(true); }

void ResumeClassInboundTransaction::do_command() { classCommand(false); }

void DrainClassInboundTransaction::classCommand(bool drain) {
  static const char* const who = "void DrainClassInboundTransaction::classCommand(bool)";
  CtlParms request;
  dprintfx(D_USER_REQUEST, drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
  _stream->decode();
  // The class commands carry a body, and it is read before the machine is proven. A failed decode
  // leaves _status at zero and ends the command without a lock taken.
  _status = request.route(*_stream);
  if (!_status) {
    dprintfx(D_ALWAYS, drain ? "CM: Cannot receive drain parameters, command not executed.\n"
                             : "CM: Cannot receive resume parameters, command not executed.\n");
    return;
  }
  if (!drain) dprintfx(D_ALWAYS, "Got RESUME_CLASS command.\n");
  // Refused before any lock is taken. Only the first name is tested for being empty; later ones go
  // through the look-up in drainClasses().
  if (request.names.empty() || request.names.front().empty()) {
    dprintfx(D_ALWAYS, drain ? "CM: No drain class list specified, command not executed.\n"
                             : "CM: No resume class list specified, command not executed.\n");
    return;
  }
  if (drain) dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
  cmMachine* m = provenMachine(drain ? "DrainClass" : "ResumeClass");
  if (!m) return;
  m->writeLock(who);
  int n = drainClasses(*m, request.names, drain);
  dprintfx(D_ALWAYS, "%s: %d run classes of %s %s.\n", drain ? "DrainClass" : "ResumeClass", n,
           m->name().c_str(), drain ? "drained" : "resumed");
  // Runs even when n is 0, since this call also releases the write lock.
  after_change(*m, who, true);
}
