/*
 * Reads the central manager's orders about steps and jobs and hands each to the Schedd. The table
 * filled here binds an order number to a command class; its do_command reads all operands, checks
 * the sender, makes the Schedd call and leaves the outcome in _status. Reading comes before the
 * sender check, so a refused order is off the stream before its answer goes out. An order that
 * cannot be read gets no answer, just _status 0.
 */
#include "peers/schedd/ScheddOrders.h"

#include <string>
#include <vector>

#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddModify.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

using ScheddCommands::answer_int;
using ScheddCommands::from_central_manager;
using ScheddCommands::route_text;

// Only JOB_ELIGIBLE names roles of its own here, adding the remote cluster role to the default
// ones.
void ScheddOrders::fill(CommandTable& t) {
  t.set(MACHINE_DOWN, "MachineDown", CommandDriver<MachineDownInboundCommand>::run);
  t.set(JOB_FLAGS, "JobFlags", CommandDriver<JobFlagsInboundCommand>::run);
  t.set(JOB_PRIO, "JobPrio", CommandDriver<JobPrioInboundCommand>::run);
  t.set(MODIFY_JOB, "ModifyJob", CommandDriver<ModifyJobInboundCommand>::run);
  t.set(JOB_NOT_RUN, "JobNotRun", CommandDriver<JobNotRunInboundCommand>::run);
  t.set(PREEMPT_JOB, "PreemptJob", CommandDriver<PreemptJobInboundCommand>::run);
  t.set(RESUME_JOB, "ResumeJob", CommandDriver<ResumeJobInboundCommand>::run);
  // Also from the central manager of a scale-across local cluster: the eligibility of its
  // copy of a job passed to it.
  t.set(JOB_ELIGIBLE, "JobEligible", CommandDriver<JobEligibleInboundCommand>::run,
        CommandTable::DEFAULT_ROLES | ROLE_REMOTE_CLUSTER);
  t.set(DISTRIBUTE_JOB, "DistributeJob", CommandDriver<DistributeJobInboundCommand>::run);
}

namespace {

// The answer of an order that was read: its result (0 and the reason logged when refused).
int answer_order(VtStream& s, const char* name, const std::string& id, int32_t ack,
                 const std::string& why) {
  // The reason goes to this schedd's log only; the central manager receives the bare 0.
  if (!ack)
    dprintfx(D_ALWAYS, "%s: the order for step %s is refused: %s.\n", name, id.c_str(),
             why.c_str());
  return answer_int(s, ack);
}

}   // namespace

// ---- 2 ----

void MachineDownInboundCommand::set_thread_control() { Thread::loseControl(); }

void MachineDownInboundCommand::do_command() {
  VtStream& s = *_stream;
  // Both elements start null and are set by the decode; this method then owns them and discards
  // them on each path out.
  Element* id_e = nullptr;
  Element* names_e = nullptr;
  if (!Element::route_decode(s, id_e) || !id_e) {
    dprintfx(D_ALWAYS, "MachineDown: the step id cannot be read.\n");
    _status = 0;
    return;
  }
  ElementString* id_s = dynamic_cast<ElementString*>(id_e);
  // Copied out before the discard below, because id_s points into id_e. An element of another type
  // gives an empty id and fails the next test.
  std::string id = id_s ? id_s->value().c_str() : "";
  Context::discard(id_e);
  if (!id_s || !Element::route_decode(s, names_e) || !names_e) {
    dprintfx(D_ALWAYS, "MachineDown: the order for step %s cannot be read.\n", id.c_str());
    if (names_e) Context::discard(names_e);
    _status = 0;
    return;
  }
  ElementArray* names = dynamic_cast<ElementArray*>(names_e);
  std::vector<std::string> machines;
  // The type and count are tested before strings() is read: 65536 names are taken, 65537 are not.
  if (names && names->element_type() == VT_TYPE_STRING && names->count() <= MAX_MACHINES)
    for (int i = 0; i < names->count(); ++i) machines.push_back(names->strings()[i].c_str());
  // Worked out before the discard, as names points into names_e. An empty list passes, and
  // machinesDown is then called with no machines.
  bool good = names && names->element_type() == VT_TYPE_STRING && names->count() <= MAX_MACHINES;
  Context::discard(names_e);
  // A list of the wrong form is treated like an unreadable order: no int is sent, unlike a
  // refusal.
  if (!good) {
    dprintfx(D_ALWAYS, "MachineDown: the order for step %s holds no list of machine names.\n",
             id.c_str());
    _status = 0;
    return;
  }
  // These starting values are the answer to a sender that is no central manager. When the Schedd
  // is called, its result replaces ack, and why is its to fill. The orders below that answer
  // through answer_order work the same way.
  int32_t ack = 0;
  std::string why = "not a central manager";
  if (from_central_manager(*this, "MachineDown"))
    ack = Schedd::theSchedd->machinesDown(id, machines, why);
  _status = answer_order(s, "MachineDown", id, ack, why);
}

// ---- 4 ----

void JobFlagsInboundCommand::set_thread_control() { Thread::loseControl(); }

void JobFlagsInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id;
  int32_t flags = 0, user_hold_total = 0, user_hold_start = 0, system_hold_start = 0;
  // The operands come in this fixed order, and the first one that fails ends the reading.
  if (!route_text(s, id) || !s.route(flags) || !s.route(user_hold_total) ||
      !s.route(user_hold_start) || !s.route(system_hold_start)) {
    dprintfx(D_ALWAYS, "JobFlags: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why = "not a central manager";
  // The flag word travels as a signed int; the cast keeps its bits, so -1 becomes 0xFFFFFFFF.
  if (from_central_manager(*this, "JobFlags"))
    ack = Schedd::theSchedd->setFlags(id, static_cast<uint32_t>(flags), user_hold_total,
                                      user_hold_start, system_hold_start, why);
  _status = answer_order(s, "JobFlags", id, ack, why);
}

// ---- 5 ----

void JobPrioInboundCommand::set_thread_control() { Thread::loseControl(); }

void JobPrioInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id;
  int32_t prio = 0;
  if (!route_text(s, id) || !s.route(prio)) {
    dprintfx(D_ALWAYS, "JobPrio: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why = "not a central manager";
  // For another sender setPriority is not called and ack stays 0.
  if (from_central_manager(*this, "JobPrio")) ack = Schedd::theSchedd->setPriority(id, prio, why);
  _status = answer_order(s, "JobPrio", id, ack, why);
}

// ---- 35 ----

void ModifyJobInboundCommand::set_thread_control() { Thread::loseControl(); }

void ModifyJobInboundCommand::do_command() {
  VtStream& s = *_stream;
  Element* e = nullptr;
  // Kept apart from the type test so that the log can tell an unreadable order from one holding
  // another kind of element.
  int read = Element::route_decode(s, e) && e;
  VtModifyParms* order = read ? dynamic_cast<VtModifyParms*>(e) : nullptr;
  // Tested before the type, so a sender that is no central manager ends here whatever it sent.
  if (!from_central_manager(*this, "ModifyJob")) {
    if (e) Context::discard(e);
    _status = 0;
    return;
  }
  if (!order) {
    // No answer is read: the central manager learns nothing either way.
    dprintfx(D_ALWAYS, "ModifyJob: the order %s; nothing is changed.\n",
             read ? "holds no modify request" : "cannot be read");
    if (e) Context::discard(e);
    _status = 0;
    return;
  }
  std::string why;
  // The id and type text serve the log line below; an empty id shows as "(none)" and a null type
  // as "an unknown type".
  std::string id = ScheddModify::step_of(*order);
  const char* type = VtModifyParms::type_text(ScheddModify::type_of(*order));
  if (!Schedd::theSchedd->modifyStep(*order, why))
    dprintfx(D_ALWAYS, "ModifyJob: the order (%s) for step %s is not applied: %s.\n",
             type ? type : "an unknown type", id.empty() ? "(none)" : id.c_str(), why.c_str());
  // order is the same object as e, so it must not be used after this.
  Context::discard(e);
  // Success here means the order was read from a central manager, even when modifyStep turned it
  // down; the log is the only trace of that.
  _status = 1;
}

// ---- 65 ----

void JobNotRunInboundCommand::set_thread_control() { Thread::loseControl(); }

void JobNotRunInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id, text;
  if (!route_text(s, id) || !route_text(s, text)) {
    dprintfx(D_ALWAYS, "JobNotRun: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why = "not a central manager";
  if (from_central_manager(*this, "JobNotRun")) ack = Schedd::theSchedd->notRun(id, text, why);
  // The answer is sent before the schedd's state is reported, so the central manager does not wait
  // for that report.
  _status = answer_order(s, "JobNotRun", id, ack, why);
  // Its job may have been the last one a drained schedd held.
  if (ack) Schedd::theSchedd->reportState();
}

// ---- 95 ----

void PreemptJobInboundCommand::set_thread_control() { Thread::loseControl(); }

void PreemptJobInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id, preemptor;
  // Starts outside the known methods 0 to 4; the order's own value replaces it before any use.
  int32_t method = -1;
  if (!route_text(s, id) || !route_text(s, preemptor) || !s.route(method)) {
    dprintfx(D_ALWAYS, "PreemptJob: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why = "not a central manager";
  // The test hook is asked first. If it takes the order, the answer is 1 and preemptStep is not
  // called from here; otherwise preemptStep decides.
  if (from_central_manager(*this, "PreemptJob"))
    ack = Schedd::theSchedd->deferPreemptOrderForTest(id, preemptor, method)
              ? 1
              : Schedd::theSchedd->preemptStep(id, preemptor, method, why);
  _status = answer_order(s, "PreemptJob", id, ack, why);
}

// ---- 96 ----

void ResumeJobInboundCommand::set_thread_control() { Thread::loseControl(); }

void ResumeJobInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id;
  if (!route_text(s, id)) {
    dprintfx(D_ALWAYS, "ResumeJob: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why = "not a central manager";
  // resumeStep decides from its own view of the step; a 0 from it is logged with why and answered
  // as a refusal.
  if (from_central_manager(*this, "ResumeJob")) ack = Schedd::theSchedd->resumeStep(id, why);
  _status = answer_order(s, "ResumeJob", id, ack, why);
}

namespace {

// A local cluster's copy became eligible there: taken only from the central manager of a
// scale-across local cluster for a job passed to that cluster, and only logged; the step as
// this schedd holds it is the main cluster's.
int remote_eligible(const PeerIdentity& peer, const std::string& id, int32_t when) {
  // Label handed to the configuration guard.
  static const char* const who = "int remote_eligible(const PeerIdentity&, const std::string&, int32_t)";
  std::string cluster, why;
  bool local = false;
  {
    // Held while eligibleSender reads the current configuration. The cluster name and reason are
    // local strings, so logging can wait until the lock is released.
    ConfigReadGuard g(who);
    local = ScheddScaleAcross::eligibleSender(peer, VtConfig::current(), id, cluster, why);
  }
  if (!local) {
    dprintfx(D_ALWAYS, "JobEligible from %s refused: %s.\n", peer.describe(), why.c_str());
    return 0;
  }
  dprintfx(D_ALWAYS, "JobEligible: step %s is eligible to run on cluster %s since %d.\n", id.c_str(),
           cluster.c_str(), static_cast<int>(when));
  return 1;
}

}  // namespace

// ---- 235 ----

void JobEligibleInboundCommand::set_thread_control() { Thread::loseControl(); }

void JobEligibleInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id;
  int32_t when = 0;
  if (!route_text(s, id) || !s.route(when)) {
    dprintfx(D_ALWAYS, "JobEligible: the order cannot be read.\n");
    _status = 0;
    return;
  }
  // Must come before the central manager test: a peer with this role is judged by remote_eligible
  // alone and never reaches Schedd::eligible, so it cannot change the step held here.
  if (peer() && peer()->hasRole(ROLE_REMOTE_CLUSTER)) {
    _status = remote_eligible(*peer(), id, when);
    return;
  }
  if (!from_central_manager(*this, "JobEligible")) {
    _status = 0;
    return;
  }
  std::string why;
  if (!Schedd::theSchedd->eligible(id, when, why))
    dprintfx(D_ALWAYS, "JobEligible: the order for step %s is not taken: %s.\n", id.c_str(),
             why.c_str());
  // No int is sent for this order. A time that eligible() turned down is logged, and the command
  // still counts as carried out.
  _status = 1;
}

// ---- 173 ----

void DistributeJobInboundCommand::set_thread_control() { Thread::loseControl(); }

void DistributeJobInboundCommand::do_command() {
  VtStream& s = *_stream;
  ScheddScaleAcross::DistributeOrder order;
  std::string why;
  if (!ScheddScaleAcross::readDistributeOrder(s, order, why)) {
    dprintfx(D_ALWAYS, "DistributeJob: the order cannot be read: %s.\n", why.c_str());
    _status = 0;
    return;
  }
  std::string list;
  // Names joined by spaces for the log: clusters "a" and "b" give "a b".
  for (const std::string& c : order.clusters) list += (list.empty() ? "" : " ") + c;
  // The meaning is turned round for this order: 0 is success and REFUSED is 1. Starting from 0, as
  // the orders above do, would tell a refused sender that the job is on its way.
  int32_t answer = REFUSED;
  // Only this cluster's central manager orders a job passed on; any other peer is answered
  // the refusal, so that it never counts on the job.
  if (from_central_manager(*this, "DistributeJob")) {
    // distribute's own code is sent back unchanged, so a value it returns is one the central
    // manager must understand.
    answer = ScheddScaleAcross::distribute(order, why);
    if (answer == ScheddScaleAcross::DISTRIBUTE_TAKEN)
      dprintfx(D_ALWAYS, "DistributeJob: job %s is passed to cluster(s) %s.\n", log_escaped(order.job).c_str(),
               list.c_str());
    else
      dprintfx(D_ALWAYS, "DistributeJob: job %s is not passed to cluster(s) %s: %s; answered %d.\n",
               log_escaped(order.job).c_str(), list.c_str(), why.c_str(), answer);
  }
  // Sent without answer_order, which would log the successful 0 as a refusal.
  _status = answer_int(s, answer);
}
