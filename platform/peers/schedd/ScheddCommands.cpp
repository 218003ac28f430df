/*
 * Binds command codes to handler classes in the schedd's command table and carries out the
 * schedd's half of those exchanges, both inbound orders and outbound reports. An inbound handler
 * reads its fields in wire order, checks who sent them, passes the work to the single
 * Schedd::theSchedd object and, where the protocol has a reply, turns the stream round to encode
 * it. For start and terminate orders an unreadable request ends with _status 0 and no answer,
 * while a refused one is answered 0 with the reason logged. The outbound transactions work the
 * other way: they write a record, read the central manager's reply if one is due, and report the
 * outcome back to the Schedd object. Elements decoded from a stream belong to the handler, which
 * must discard or release them on each way out.
 */
#include "peers/schedd/ScheddCommands.h"

#include "client/ClusterList.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"
#include "client/JobManagement.h"
#include "client/RemoteCluster.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCkpt.h"
#include "peers/schedd/ScheddFairShareOrders.h"
#include "peers/schedd/ScheddOrders.h"
#include "peers/schedd/ScheddMClusterQuery.h"
#include "peers/schedd/ScheddQuery.h"
#include "peers/schedd/ScheddReservationRequests.h"
#include "peers/schedd/ScheddMove.h"
#include "peers/schedd/ScheddRemote.h"
#include "peers/schedd/ScheddRefetch.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "peers/schedd/ScheddReservations.h"
#include "peers/schedd/ScheddStepOrders.h"
#include "peers/startd/StartdCommands.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/Thread.h"

// Works in both directions, since the stream decides whether t is written out or filled. Both
// copies go through c_str(), so text ends at its first null byte. When routing fails v keeps its
// old value.
int ScheddCommands::route_text(VtStream& s, std::string& v) {
  string t(v.c_str());
  if (!s.route(t)) return 0;
  v = t.c_str();
  return 1;
}

using ScheddCommands::answer_int;
using ScheddCommands::from_central_manager;
using ScheddCommands::route_text;

// One class may serve several codes: JobStartInboundCommand is entered three times,
// ScheddControlCommand and ScheddAccountingCommand twice, and each tells its codes apart when it
// runs. A new code for such a class therefore needs a look at that test too. The roles given here
// do not replace the handlers' own checks of the sender, such as from_central_manager or
// isOwnMaster.
void ScheddCommands::fill(CommandTable& t) {
  t.set(VT_SUBMIT_JOB, "SubmitJob", CommandDriver<SubmitJobCommand>::run);
  // Every user of the host submits as the uid the kernel names.
  t.set_user_command(VT_SUBMIT_JOB);
  // The job query of vtq -x: any proven user, as that user.
  t.set(ScheddQueryJobs::QUERY_JOBS, "QueryJobs", CommandDriver<ScheddQueryJobs>::run,
        ROLE_COMMAND | ROLE_ADMINISTRATOR);
  t.set_user_command(ScheddQueryJobs::QUERY_JOBS);
  // The multicluster query of vtstatus -C: any proven user.
  t.set(ScheddQueryMClusters::QUERY_MCLUSTERS, "QueryMClusters", CommandDriver<ScheddQueryMClusters>::run,
        ROLE_COMMAND | ROLE_ADMINISTRATOR);
  t.set_user_command(ScheddQueryMClusters::QUERY_MCLUSTERS);
  // This entry also passes a refuse function, which logs a turned-away sender in the same words as
  // from_central_manager.
  t.set(SendAllJobsCommand::SEND_ALL_JOBS, "SendAllJobs", CommandDriver<SendAllJobsCommand>::run,
        CommandTable::DEFAULT_ROLES, &SendAllJobsCommand::refuse);
  t.set(JobStartInboundCommand::JOB_START, "JobStart", CommandDriver<JobStartInboundCommand>::run);
  // Also from the central manager of a scale-across local cluster: the start of its share.
  t.set(JobStartInboundCommand::REMOTE_JOB_START, "RemoteJobStart",
        CommandDriver<JobStartInboundCommand>::run, CommandTable::DEFAULT_ROLES | ROLE_REMOTE_CLUSTER);
  t.set(JobStartInboundCommand::SCALE_ACROSS_JOB_START, "ScaleAcrossJobStart",
        CommandDriver<JobStartInboundCommand>::run);
  t.set(JobTerminateInboundCommand::JOB_TERMINATE, "JobTerminate",
        CommandDriver<JobTerminateInboundCommand>::run);
  t.set(EnableNegotiatorQueueCommand::ENABLE_NEGOTIATOR_QUEUE, "EnableNegotiatorQueue",
        CommandDriver<EnableNegotiatorQueueCommand>::run);
  t.set(SendAllReservationsCommand::SEND_ALL_RESERVATIONS, "SendAllReservations",
        CommandDriver<SendAllReservationsCommand>::run);
  // The startd of a step's machine reports the step's end at once.
  t.set(StartdCommands::STEP_ENDED, "StepEnded", CommandDriver<StepEndedInboundCommand>::run,
        ROLE_STARTD);
  t.set(CMnotifyCommand::CM_NOTIFY, "CMnotify", CommandDriver<CMnotifyCommand>::run, ROLE_MASTER);
  t.set(ScheddControlCommand::DRAIN, "Drain", CommandDriver<ScheddControlCommand>::run, ROLE_MASTER);
  t.set(ScheddControlCommand::RESUME, "Resume", CommandDriver<ScheddControlCommand>::run, ROLE_MASTER);
  t.set(ENABLE_ACCOUNTING, "EnableAccounting", CommandDriver<ScheddAccountingCommand>::run,
        ROLE_MASTER);
  t.set(ENABLE_RESERVATION_ACCOUNTING, "EnableReservationAccounting",
        CommandDriver<ScheddAccountingCommand>::run, ROLE_MASTER);
  // The central manager's RESET and RESTORE of the fair share table, taken from it alone.
  t.set(FairShareOrderInboundCommand::FAIR_SHARE_ORDER, "FairShareOrder",
        CommandDriver<FairShareOrderInboundCommand>::run);
  ScheddOrders::fill(t);
  ScheddCkpt::fill(t);
  // The central manager's reservation orders (124 to 126).
  ScheddReservationCommands::fill(t);
  // vtmkres through this schedd (123 from a command of this host).
  ScheddReservationRequests::fill(t);
  // Submissions from other clusters' outbound schedds.
  ScheddRemote::fill(t);
  ScheddScaleAcross::fill(t);
  // Another cluster back (refetch, 116) or down (187): the resets sent again.
  ScheddRefetch::fill(t);
  // The central manager's move of a job to another cluster.
  ScheddMove::fill(t);
}

// True also guarantees that Schedd::theSchedd and t.peer() are not null. Callers rely on this and
// use both without a further test, so the two null checks must stay part of the condition.
bool ScheddCommands::from_central_manager(const InboundTransAction& t, const char* name) {
  const PeerIdentity* p = t.peer();
  Schedd* sd = Schedd::theSchedd;
  if (sd && p && sd->isCentralManager(*p)) return true;
  dprintfx(D_ALWAYS, "%s from %s refused: not a central manager of the configuration.\n", name,
           p ? p->describe() : "an unknown peer");
  return false;
}

// The result says whether the answer was written, not what it said. Callers store it in _status,
// so a refusal (v = 0) that reaches the stream still counts as a completed transaction.
int ScheddCommands::answer_int(VtStream& s, int32_t v) {
  s.encode();
  return s.route(v) && s.endofrecord(1);
}

// ---- 3, 109, 110 ----

void JobStartInboundCommand::set_thread_control() { Thread::loseControl(); }

// The three codes share a beginning and an end but differ between them. The step id comes first;
// RemoteJobStart then has a cluster name and a dispatch time, ScaleAcrossJobStart an element with
// the run clusters, and plain JobStart nothing. The step record follows. Reading these out of
// order would leave the stream in the wrong place for the next field.
void JobStartInboundCommand::do_command() {
  VtStream& s = *_stream;
  // Only the low 24 bits hold the code: a flag word of 0x0100006D gives 0x6D, which is 109.
  // Comparing the unmasked word would miss whenever a higher bit is set.
  int code = routeFlag() & 0xFFFFFF;
  const char* name = code == REMOTE_JOB_START        ? "RemoteJobStart"
                     : code == SCALE_ACROSS_JOB_START ? "ScaleAcrossJobStart"
                                                      : "JobStart";
  std::string id;
  int32_t dispatch = 0;
  bool explicit_dispatch = false;
  if (!route_text(s, id)) {
    dprintfx(D_ALWAYS, "%s: the step id cannot be read.\n", name);
    _status = 0;
    return;
  }
  if (code == REMOTE_JOB_START) {
    std::string cluster;
    if (!route_text(s, cluster) || !s.route(dispatch)) {
      dprintfx(D_ALWAYS, "%s: the order for step %s cannot be read.\n", name, log_escaped(id).c_str());
      _status = 0;
      return;
    }
    explicit_dispatch = true;
    // A sender with the remote cluster role is handled before the step record is decoded;
    // remoteShare reads or skips the rest of the record and gives the answer itself. Another
    // sender of this code goes on below, with the dispatch time just read.
    if (peer() && peer()->hasRole(ROLE_REMOTE_CLUSTER)) {
      remoteShare(id, cluster, dispatch);
      return;
    }
  } else if (code == SCALE_ACROSS_JOB_START) {
    Element* clusters = nullptr;
    if (!Element::route_decode(s, clusters) || !clusters) {
      dprintfx(D_ALWAYS, "%s: the run clusters of step %s cannot be read.\n", name, id.c_str());
      _status = 0;
      return;
    }
    // The run clusters are decoded only to bring the stream to the step record; their content is
    // not used here.
    Context::discard(clusters);
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    dprintfx(D_ALWAYS, "%s: the step record of step %s cannot be read.\n", name, id.c_str());
    _status = 0;
    return;
  }
  // step is another view of e, not a second object. Discarding e ends the use of both, so whatever
  // is needed later has to be copied out first.
  Step* step = dynamic_cast<Step*>(e);
  if (!step) {
    Context::discard(e);
    dprintfx(D_ALWAYS, "%s: the order for step %s holds no step record.\n", name, id.c_str());
    _status = 0;
    return;
  }
  // Names are copied as text because the machine objects are reached through the step record,
  // which is discarded before the order is taken.
  std::vector<std::string> machines;
  Step::machine_list_t::cursor_t cur = nullptr;
  while (Step::machine_list_t::AttributedAssociation* a = step->machineList().list().next(cur))
    if (a->object) machines.push_back(a->object->name().c_str());
  // Where each node runs: kept with the step, so that a send-all carries it.
  Schedd::Placement placement;
  ContextList<Node>::cursor_t nc = nullptr;
  for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc)) {
    // A node gets its entry even when it has no machines, so that placement[i] stays the i-th
    // node. A node on hostA with machine count 2 and on hostB without an attribute becomes {hostA,
    // 2}, {hostB, 1}.
    placement.emplace_back();
    Node::machine_list_t::cursor_t mc = nullptr;
    while (Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc))
      if (a->object)
        placement.back().emplace_back(a->object->name().c_str(),
                                      a->attribute ? a->attribute->machineCount() : 1);
  }
  // The time sent with a RemoteJobStart takes precedence over the one in the step record. This and
  // the partition id are the last values read from the step before it is discarded.
  if (!explicit_dispatch) dispatch = step->dispatchTime();
  const std::string ktPartition = step->ktPartitionId().c_str();
  Context::discard(e);
  int32_t ack = 0;
  std::string why;
  // The checks run in this order so that theSchedd is used only after from_central_manager has
  // returned true. Each refusal leaves ack at 0 and puts its reason in why for the log.
  if (id.empty()) why = "the order names no step";
  else if (from_central_manager(*this, name))
    ack = Schedd::theSchedd->takeStartOrder(id, dispatch, machines, placement, why, ktPartition);
  else
    why = "not a central manager";
  if (!ack)
    dprintfx(D_ALWAYS, "%s: the start of step %s is refused: %s.\n", name, id.c_str(), why.c_str());
  _status = answer_int(s, ack);
}

// The start of a scale-across step's share on another cluster, ordered by that cluster's
// central manager: believed only from the central manager of a scale-across local cluster
// that names itself (its step record is not read for any other sender), and taken only for
// a share on machines none of which is this cluster's. The share runs on that cluster's
// startds (Schedd::takeRemoteShare); a refusal (0) is logged and the step stays as it is.
void JobStartInboundCommand::remoteShare(const std::string& id, const std::string& named, int32_t dispatch) {
  // Moves through three gates: the sender, the share record, then the machines. Each one that
  // fails leaves ack at 0 and, apart from success, what remains of the record is skipped where it
  // has not been read, so that an answer can still be given.
  static const char* const who = "void JobStartInboundCommand::remoteShare(...)";
  VtStream& s = *_stream;
  std::string cluster, why;
  bool sender = false;
  {
    // The guard lives only in this block. The configuration is released before anything more is
    // read from the stream, so a slow sender does not keep it locked.
    ConfigReadGuard g(who);
    sender = ScheddScaleAcross::remoteShareSender(*peer(), VtConfig::current(), named, cluster, why);
  }
  // Stays true unless a skip fails. It alone decides whether an answer is written; ack decides
  // what the answer says.
  int32_t ack = 0;
  bool read = true;
  if (!sender) {
    // An unproven sender's record is passed over without being decoded. The reason from
    // remoteShareSender stays in why unless the skip fails as well.
    read = s.skiprecord();
    if (!read) why = "the order cannot be read";
  } else {
    ScheddScaleAcross::RemoteShareOrder share;
    if (!ScheddScaleAcross::readRemoteShare(s, share, why)) {
      read = s.skiprecord();   // answered 0: the central manager does not send it again
    } else {
      bool foreign = false;
      {
        // Locked a second time because the first guard ended before the share was read; the
        // configuration seen here may be a newer one than that used for the sender.
        ConfigReadGuard g(who);
        foreign = ScheddScaleAcross::foreignMachines(share.machines, VtConfig::current(), why);
      }
      if (foreign && Schedd::theSchedd) ack = Schedd::theSchedd->takeRemoteShare(id, cluster, dispatch, share, why);
      else if (foreign) why = "the schedd is not running";
    }
  }
  if (!ack)
    dprintfx(D_ALWAYS, "RemoteJobStart: the start of step %s dispatched at %d from %s is refused: %s.\n",
             log_escaped(id).c_str(), static_cast<int>(dispatch), peer()->describe(), why.c_str());
  // An order whose record cannot be skipped closes the connection unanswered.
  _status = read ? answer_int(s, ack) : 0;
}

// ---- 133 ----

void JobTerminateInboundCommand::set_thread_control() { Thread::loseControl(); }

// The wire order is step id, requester, mode. The mode is not checked here but handed to
// terminateStep, which gives 0 and a reason in why when it does not take the order.
void JobTerminateInboundCommand::do_command() {
  VtStream& s = *_stream;
  std::string id, requester;
  int32_t mode = -1;
  if (!route_text(s, id) || !route_text(s, requester) || !s.route(mode)) {
    dprintfx(D_ALWAYS, "JobTerminate: the order cannot be read.\n");
    _status = 0;
    return;
  }
  int32_t ack = 0;
  std::string why;
  if (from_central_manager(*this, "JobTerminate"))
    ack = Schedd::theSchedd->terminateStep(id, requester, mode, why);
  else
    why = "not a central manager";
  if (!ack)
    dprintfx(D_ALWAYS, "JobTerminate: the order for step %s is refused: %s.\n", id.c_str(),
             why.c_str());
  _status = answer_int(s, ack);
}

// ---- 118 ----

void EnableNegotiatorQueueCommand::set_thread_control() { Thread::loseControl(); }

// A sender that is not a central manager gets no answer at all here, unlike with JobStart and
// JobTerminate, where it is answered 0.
void EnableNegotiatorQueueCommand::do_command() {
  if (!from_central_manager(*this, "EnableNegotiatorQueue")) {
    _status = 0;
    return;
  }
  // The answer goes out before the schedd is told. Whether it could be written affects only
  // _status; negotiatorEnabled is called in both cases.
  _status = answer_int(*_stream, 1) ? 1 : 0;
  // The central manager has taken in the jobs of its send-all order.
  if (Schedd::theSchedd) Schedd::theSchedd->negotiatorEnabled();
}

// ---- 67 ----

void CMnotifyCommand::set_thread_control() { Thread::loseControl(); }

// The sender must be this machine's own master, which isOwnMaster decides from the connection's
// identity; this is tested before any of the notice is read.
void CMnotifyCommand::do_command() {
  const PeerIdentity* p = peer();
  Schedd* sd = Schedd::theSchedd;
  if (!sd || !p || !sd->isOwnMaster(*p)) {
    dprintfx(D_ALWAYS, "CMnotify from %s refused: only the master of this machine gives it.\n",
             p ? p->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  string name;
  // The reader has more than two outcomes: 1 gives a name to act on, 0 marks the transaction as
  // failed, and any other value ends it without a change and leaves _status as it was.
  int read = Machine::readCentralManagerNotice(*_stream, name);
  if (read == 0) _status = 0;
  if (read != 1) return;
  sd->centralManagerChanged(name.c_str());
}

// ---- 45, 46 ----

void ScheddControlCommand::set_thread_control() { Thread::loseControl(); }

// Both codes come here and differ only in the flag passed on: Drain calls drain(true), Resume
// drain(false). Nothing is read from the order and no answer is written, so the master learns
// nothing of the outcome from this exchange.
void ScheddControlCommand::do_command() {
  const bool drain = (routeFlag() & 0xFFFFFF) == DRAIN;
  const char* name = drain ? "Drain" : "Resume";
  const PeerIdentity* p = peer();
  Schedd* sd = Schedd::theSchedd;
  if (!sd || !p || !sd->isOwnMaster(*p)) {
    dprintfx(D_ALWAYS, "%s from %s refused: only the master of this machine gives it; nothing "
             "is changed.\n", name, p ? p->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  sd->drain(drain);
  _status = 1;
}

// ---- 113, 145 ----

void ScheddAccountingCommand::apply(bool on) {
  // The code picks which of the two accounting switches is set, and on gives its new value.
  // Without a running schedd nothing is set, yet _status is still 1.
  if (Schedd* sd = Schedd::theSchedd)
    sd->setAccounting(code() == ENABLE_ACCOUNTING ? Schedd::ACCOUNTING : Schedd::RESERVATION_ACCOUNTING,
                      on);
  _status = 1;
}

// ---- 131 ----

void SendAllReservationsCommand::set_thread_control() { Thread::loseControl(); }

// An exchange in two halves on one connection: the schedd first writes its own reservations, then
// reads the central manager's list and stores it. A failure in the first half returns before
// anything is read, so the store is then unchanged by this command.
void SendAllReservationsCommand::do_command() {
  if (!from_central_manager(*this, "SendAllReservations")) {
    _status = 0;
    return;
  }
  VtStream& s = *_stream;
  Schedd* sd = Schedd::theSchedd;
  ScheddReservations* store = sd ? sd->reservations() : nullptr;
  s.encode();
  int sent = 0, sent_count = 0;
  if (store) {
    sent = store->routeAll(s, sent_count);
  } else {
    // With no store an integer element alone is sent, the same kind of element that ends the
    // incoming list below. The exchange thus keeps its shape and the central manager's list is
    // still read.
    Element* marker = Element::allocate_int(0);
    sent = s.route(marker) && s.endofrecord(1);
    marker->deallocate();
  }
  if (!sent) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to the central manager.\n");
    _status = 0;
    return;
  }
  s.decode();
  // After the turn to decode, skiprecord brings the stream to the incoming record before the first
  // element is read. The replies to ScheddInfo and JobNew are read in the same way.
  if (!s.skiprecord()) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from the central manager.\n");
    _status = 0;
    return;
  }
  // The central manager's list: reservations up to its integer end marker, each stored.
  _status = 0;
  int received = 0, stored = 0;
  // The bound is inclusive to leave room for the end marker: if MAX_HELD were 2, three passes
  // would take two reservations and the marker. _status becomes 1 only at the marker, so a list
  // that breaks off, holds another type or runs too long counts as failed, though reservations
  // stored before that stay stored.
  for (size_t n = 0; n <= ScheddReservations::MAX_HELD; ++n) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) break;
    if (e->type() == VT_TYPE_INT) {
      Context::discard(e);
      _status = 1;
      break;
    }
    Reservation* r = dynamic_cast<Reservation*>(e);
    if (!r) {
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from the central "
               "manager.\n", e->sub_type(), e->type_name());
      Context::discard(e);
      break;
    }
    ++received;
    // The reference keeps the reservation alive while it is stored and, if that fails, while its
    // id is logged. It is given back after each pass whatever the store answered.
    r->get_ref("SendAllReservationsCommand");
    std::string why;
    // The store returns 0 for success. One reservation that is not stored is logged and the loop
    // goes on; it shows in the counts but does not make the exchange fail.
    if (store && store->store(r, why) == 0)
      ++stored;
    else
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s from the central manager is not stored: %s.\n",
               log_escaped(r->id.c_str()).c_str(), store ? why.c_str() : "the schedd is not ready");
    r->rel_ref("SendAllReservationsCommand");
  }
  if (!_status)
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from the central manager.\n");
  else
    dprintfx(D_ALWAYS, "RES_SYNC: Sent %d reservations to the central manager, received %d, "
             "stored %d.\n", sent_count, received, stored);
}

// ---- 25 ----

void SendAllJobsCommand::set_thread_control() { Thread::loseControl(); }

// The table hands the peer over as an untyped pointer, so arg has to be a PeerIdentity or null;
// the cast cannot detect anything else.
int SendAllJobsCommand::refuse(VtStream&, Machine*, void* arg) {
  const PeerIdentity* p = static_cast<const PeerIdentity*>(arg);
  dprintfx(D_ALWAYS, "SendAllJobs from %s refused: not a central manager of the configuration.\n",
           p ? p->describe() : "an unknown peer");
  return 0;
}

void SendAllJobsCommand::do_command() {
  VtStream& s = *_stream;
  if (!from_central_manager(*this, "SendAllJobs")) {
    _status = 0;
    return;
  }
  // Neither pointer is tested again, because from_central_manager has just returned true.
  const PeerIdentity* p = peer();
  Schedd* sd = Schedd::theSchedd;
  s.encode();
  int count = 0;
  std::vector<std::string> carried;
  ElementEnd end;
  // The jobs, an end element and the end of the record go out as one unit. If any of them fails,
  // carried is dropped and the schedd is not told that its jobs were sent.
  if (!sd->routeAllJobs(s, count, carried) || !end.route(s) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "SendAllJobs: the jobs cannot be sent to the central manager %s.\n",
             p->describe());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "SendAllJobs: %d jobs sent to the central manager %s.\n", count,
           p->describe());
  // Called only after the whole record is written, with the list that routeAllJobs filled. No
  // reply is read, so this means sent, not accepted.
  sd->allJobsSent(carried);
  _status = 1;
}

// ---- 23, 22 ----

void ScheddInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// _told makes the notice to the schedd a single one even if the transaction is dequeued again.
// Only the SCHEDD_INFO_BUFFER form gives it, whether or not the report succeeded.
void ScheddInfoOutboundTransaction::dequeued() {
  if (!_told && code() == SCHEDD_INFO_BUFFER)
    if (Schedd* sd = Schedd::theSchedd) sd->scheddInfoDone();
  _told = true;
  OutboundTransAction::dequeued();
}

// The two codes carry the same machine record in different ways. SCHEDD_INFO routes it straight to
// the stream and is done; the other form sends it as a block of bytes and waits for the fair share
// interval.
void ScheddInfoOutboundTransaction::do_command() {
  VtStream* s = stream();
  VtMachine me;
  me.set_schedd_state(_state);
  if (code() == SCHEDD_INFO) {
    _status = s && me.route(*s) && s->endofrecord(1) ? 1 : 0;
    dprintfx(D_ALWAYS, "ScheddInfo: the report of schedd %s (%s) %s.\n", _host.c_str(),
             Schedd::stateName(_state),
             _status ? "was sent to the central manager" : "could not be sent");
    return;
  }
  // The record is first encoded in memory. d only points into this stream's buffer, so record must
  // live and stay unchanged until d has been routed.
  VtStream record;
  record.encode();
  datum d = {nullptr, 0};
  // If encoding fails, d.dptr stays null and the test below sends nothing; the transaction then
  // ends as one without an answer.
  if (me.route(record) && record.endofrecord(1)) {
    d.dptr = const_cast<char*>(record.buffer().data());
    d.dsize = static_cast<int>(record.buffer().size());
  }
  int32_t interval = 0;
  _status = 0;
  if (s && d.dptr && s->route(d) && s->endofrecord(1)) {
    s->decode();
    _status = s->skiprecord() && s->route(interval) ? 1 : 0;
  }
  if (!_status) {
    dprintfx(D_ALWAYS, "ScheddInfo (%d): the report of schedd %s got no answer from the central "
             "manager.\n", code(), _host.c_str());
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: ScheddInfo: FAIR_SHARE_INTERVAL=%d from the central manager.\n",
           static_cast<int>(interval));
  if (Schedd* sd = Schedd::theSchedd) sd->fairShareAnswered(interval);
}

void ScheddResetOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// The record has no fields: the command code is the whole message, and endofrecord sends it off.
// Success means only that it was written.
void ScheddResetOutboundTransaction::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
  dprintfx(D_ALWAYS, "ScheddReset: %s.\n",
           _status ? "sent to the central manager" : "could not be sent to the central manager");
}

void SubmitJobCommand::set_thread_control() { Thread::loseControl(); }

// The client reads result, host, job number, step count and text in this order. The host is the
// one passed in, for a job that another cluster took; otherwise this schedd's own name, or an
// empty one when no schedd is running. The text is cut to MAX_MESSAGE characters.
int SubmitJobCommand::answer(int32_t result, int32_t number, int32_t steps,
                             const std::string& message, const std::string& schedd_host) {
  VtStream& s = *_stream;
  s.encode();
  int32_t r = result, n = number, c = steps;
  string host(!schedd_host.empty()           ? schedd_host.c_str()
              : Schedd::theSchedd ? Schedd::theSchedd->hostName().c_str()
                                  : "");
  string text(message.substr(0, MAX_MESSAGE).c_str());
  return s.route(r) && s.route(host) && s.route(n) && s.route(c) && s.route(text) &&
         s.endofrecord(1);
}

// Reads the whole request before deciding anything: the job record, six texts and, for one other
// cluster, a credential. The job is then either forwarded or queued here. A request that cannot be
// read gets no answer; after that point the client is answered, with a reason if refused.
void SubmitJobCommand::do_command() {
  VtStream& s = *_stream;
  const PeerIdentity* p = peer();
  Element* e = nullptr;
  SubmitRequest request;
  if (!Element::route_decode(s, e) || !e) {
    dprintfx(D_ALWAYS, "SubmitJob: the job record cannot be read; nothing is queued.\n");
    _status = 0;
    return;
  }
  Job* job = dynamic_cast<Job*>(e);
  if (!job) {
    dprintfx(D_ALWAYS, "SubmitJob: the request holds no job record; nothing is queued.\n");
    Context::discard(e);
    _status = 0;
    return;
  }
  // From here on the job is held by this reference, so each return below has to release it; before
  // this line a wrong element is discarded instead.
  job->get_ref("SubmitJobCommand");
  request.job = job;
  if (!route_text(s, request.file_name) || !route_text(s, request.file_text) ||
      !route_text(s, request.monitor_program) || !route_text(s, request.monitor_argument) ||
      !route_text(s, request.cluster_list) || !route_text(s, request.cluster_option)) {
    dprintfx(D_ALWAYS,
             "SubmitJob: the submission of job %s cannot be read; nothing is "
             "queued.\n",
             log_escaped(job->id().c_str()).c_str());
    job->rel_ref("SubmitJobCommand");
    _status = 0;
    return;
  }
  // A list naming another cluster carries the submitter's credential for it.
  std::string target, why, credential;
  // The cluster list has to be judged before reading goes on, since only REMOTE_ONE has a seventh
  // text on the wire. Trying to read a credential in the other cases would ask for a field that
  // was not sent.
  const int remote = remoteClusterTarget(request.cluster_list, LocalMClusterName(), target, why);
  if (remote == REMOTE_ONE && (!route_text(s, credential) || credential.size() > PeerCredential::MAX_CREDENTIAL)) {
    dprintfx(D_ALWAYS, "SubmitJob: the credential of job %s for cluster %s cannot be read; nothing is queued.\n",
             log_escaped(job->id().c_str()).c_str(), log_escaped(target).c_str());
    job->rel_ref("SubmitJobCommand");
    _status = 0;
    return;
  }
  int32_t number = 0;
  std::string message;
  int result;
  // A list that was refused also comes this way, not only one that names another cluster. Both
  // early refusals set just the message and leave the rest of a at its initial values; the step
  // count is sent as 0 unless a.result is 0.
  if (remote != REMOTE_LOCAL) {
    // Passed on to the other cluster as it stands: its inbound schedd proves the submitter
    // from the credential and numbers the job; nothing is kept here.
    ScheddRemote::ForwardAnswer a;
    if (remote == REMOTE_REFUSED) {
      a.message = why + ".";
    } else if (!p || !p->has_credentials()) {
      a.message = "the submitting user cannot be identified: the connection proves no user.";
    } else {
      ScheddRemote::forwardSubmit(request, target, credential, a);
    }
    if (a.result != 0)
      dprintfx(D_ALWAYS, "SubmitJob: job %s for cluster %s refused: %s\n", log_escaped(job->id().c_str()).c_str(),
               log_escaped(target).c_str(), log_escaped(a.message).c_str());
    _status = answer(a.result, a.number, a.result == 0 ? a.steps : 0, a.message, a.schedd_host);
    job->rel_ref("SubmitJobCommand");
    return;
  }
  // The owner is the uid proven by the connection, never one from the job record. A peer with
  // credentials from a source other than these two is refused like one without any.
  if (!p || !p->has_credentials() ||
      (p->source() != PeerIdentity::SOURCE_LOCAL && p->source() != PeerIdentity::SOURCE_MUNGE) ||
      !Schedd::theSchedd) {
    // Only the kernel's word or the connection's credential names the owner.
    result = 1;
    message = "the submitting user cannot be identified: the connection proves no user.";
  } else {
    result = Schedd::theSchedd->submit(request, p->uid(), number, message);
  }
  if (result != 0)
    dprintfx(D_ALWAYS, "SubmitJob: job %s from uid %d refused: %s\n",
             log_escaped(job->id().c_str()).c_str(), p ? static_cast<int>(p->uid()) : -1,
             log_escaped(message).c_str());
  // The step count is taken after submit has run, and is 0 for a refused job. No host is passed,
  // so the client is given this schedd's name.
  _status = answer(result, number, result == 0 ? job->stepCount() : 0, message);
  job->rel_ref("SubmitJobCommand");
}

// ---- 7 ----

JobNewOutboundTransaction::JobNewOutboundTransaction(Job* job)
    : OutboundTransAction(JOB_NEW, VT_STREAM_SOCKET), _job(job), _name(job->id().c_str()) {
  // The job must outlive the wait in the queue, so the transaction holds its own reference until
  // the destructor. The job pointer must not be null, as its id has already been copied into
  // _name.
  _job->get_ref("JobNewOutboundTransaction");
}

JobNewOutboundTransaction::~JobNewOutboundTransaction() {
  _job->rel_ref("JobNewOutboundTransaction");
}

void JobNewOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Ends in one of three ways: answer 1 sets _taken, another answer sets _refused, and a broken
// exchange sets neither. reInit and purge later read these flags, so a new way out has to leave
// them right.
void JobNewOutboundTransaction::do_command() {
  VtStream* s = stream();
  if (!s) {
    _status = 0;
    return;
  }
  ElementEnd end;
  if (!_job->route(*s) || !end.route(*s) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "JobNew: job %s cannot be sent to the central manager.\n", _name.c_str());
    _status = 0;
    return;
  }
  s->decode();
  int32_t ack = 0;
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS,
             "JobNew: the central manager gave no answer for job %s; it failed to "
             "read the job or the connection broke. The job stays in the spool.\n",
             _name.c_str());
    _status = 0;
    return;
  }
  // Only 1 means taken. An answer of 0, for example, sets _refused, and reInit then returns 0;
  // with a lost connection _refused stays unset and reInit returns 1.
  if (ack != 1) {
    dprintfx(D_ALWAYS,
             "JobNew: the central manager answered %d for job %s: it did not take "
             "the job. The job stays in the spool.\n",
             static_cast<int>(ack), _name.c_str());
    _refused = 1;
    _status = 0;
    return;
  }
  _taken = 1;
  dprintfx(D_ALWAYS, "JobNew: job %s handed to the central manager.\n", _name.c_str());
  // The schedd is told by name, not by pointer, and only once the central manager has confirmed
  // the job.
  if (Schedd* sd = Schedd::theSchedd) sd->handOverTaken(_name);
  _status = 1;
}

int JobNewOutboundTransaction::reInit(int) { return _refused ? 0 : 1; }

// Reports the hand-over as failed under the same name that handOverTaken uses, so the schedd can
// match either outcome to the job.
void JobNewOutboundTransaction::dropped() {
  if (Schedd* sd = Schedd::theSchedd) sd->handOverFailed(_name);
}

// Only logs. A job that was taken passes without a message, since do_command has already recorded
// it.
void JobNewOutboundTransaction::purge() {
  if (!_taken)
    dprintfx(D_ALWAYS,
             "JobNew: job %s was not handed to the central manager; it stays in the "
             "spool.\n",
             _name.c_str());
}
