/*
 * Binds the master's command numbers to transactions and implements them: control requests,
 * central manager notices, configuration services and the records the master sends out. A received
 * command runs through its CommandDriver into do_command, which first settles who is asking from
 * the connection's proven identity, then reads or answers on the stream and calls Master to act.
 * Results go into _status, where 0 stands for a failed or refused exchange. Changes to the
 * configuration or the manager's name are made under the configuration lock. Outbound transactions
 * write their fields in a fixed order and close the record.
 */
#include "master/MasterCommands.h"

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "config/VtConfigDB.h"
#include "config/VtConfigStats.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/FailoverCommands.h"
#include "master/MasterCkptOrderInboundTransaction.h"
#include "master/Master.h"
#include "core/ValueElement.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "net/PeerIdentity.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

int MasterCommands::route_std(NetStream& s, std::string& v) {
  // Works in both directions: the copy is sent when the stream encodes and overwritten when it
  // decodes. On failure v keeps its old value.
  string t(v.c_str());
  if (!s.route(t)) return 0;
  v = t.c_str();
  return 1;
}

namespace {

using MasterCommands::route_std;

// One int, then the end of the record.
int answer(VtStream& s, int v) {
  // The request was read from this same stream, so it has to be turned to sending before the
  // answer is routed.
  s.encode();
  return s.route(v) && s.endofrecord(1);
}

// Also serves as the check for known operations: ControlCommand refuses a request whose name is
// null. A new operation therefore needs an entry here as well as a case in do_command, or it is
// turned away before the switch.
const char* operation_name(int op) {
  switch (op) {
    case CtlParms::SHUTDOWN: return "SHUTDOWN";
    case CtlParms::RECYCLE: return "RECYCLE";
    case CtlParms::RECONFIG: return "RECONFIG";
    case CtlParms::DRAIN: return "DRAIN";
    case CtlParms::DRAINSTARTD: return "DRAINSTARTD";
    case CtlParms::DRAINSCHEDD: return "DRAINSCHEDD";
    case CtlParms::DRAINCLASS: return "DRAINCLASS";
    case CtlParms::FLUSH: return "FLUSH";
    case CtlParms::SUSPEND: return "SUSPEND";
    case CtlParms::RESUME: return "RESUME";
    case CtlParms::RESUMESTARTD: return "RESUMESTARTD";
    case CtlParms::RESUMESCHEDD: return "RESUMESCHEDD";
    case CtlParms::RESUMECLASS: return "RESUMECLASS";
    case CtlParms::CAPTURE: return "CAPTURE";
    case CtlParms::DUMPLOGS: return "DUMPLOGS";
    default: return nullptr;
  }
}

// Matches the plain function signature Thread::start takes; the argument is the Master handed over
// by ControlCommand.
void recycle_thread(void* m) { static_cast<Master*>(m)->restart_master(); }

}  // namespace

// A last argument names the role a sender must have. Entries without one depend on the checks in
// their transaction: 71 asks for the administrator, 15 for a configured host, 36 and 121 for a
// daemon of this host. Removing such a check would leave the command with no test of its sender
// here.
void MasterCommands::fill(CommandTable& t) {
  // The configuration service: a daemon of a configured machine (checked again by each).
  t.set(13, "ConfigStats", CommandDriver<VtConfigStatsInboundTx>::run, ROLE_MASTER);
  t.set(66, "CMtimeout", CommandDriver<CMtimeoutCommand>::run);
  t.set(67, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
  // Between masters only.
  t.set(68, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run, ROLE_MASTER);
  t.set(69, "CMrequest", CommandDriver<CMrequestCommandIn>::run, ROLE_MASTER);
  t.set(70, "CMretiring", CommandDriver<CMretiringCommandIn>::run, ROLE_MASTER);
  t.set(71, "Control", CommandDriver<ControlCommand>::run);
  // An administrator's control request comes from the administrator's own account.
  t.set_user_command(71);
  t.set(79, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run, ROLE_MASTER);
  t.set(224, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run, ROLE_MASTER);
  // From the daemons of this host only (checked again by the transactions).
  t.set(36, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run);
  t.set(121, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run);
  t.set(15, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run);
  // From the startd of this host only (checked again by the transaction).
  t.set(94, "CkptOrder", CommandDriver<MasterCkptOrderInboundTransaction>::run, ROLE_STARTD);
  // Named, not yet handled: their records are refused by the listener.
  const struct {
    int code;
    const char* name;
  } later[] = {{102, "HierarchicalFailure"}, {103, "HierarchicalMessage"},
               {189, "RegMgrNotify"}, {192, "RESDtimeout"}, {193, "RESDnotify"},
               {194, "RESDheartbeat"}, {195, "RESDrequest"}, {196, "RESDretiring"},
               {197, "RegMgrTimeout"}, {198, "RegMgrHeartbeat"}, {199, "RegMgrRequest"},
               {200, "RegMgrRetiring"}};
  // A null handler gives the number a name without a transaction to run. Adding one means
  // replacing its row here with a t.set call that has a driver.
  for (const auto& l : later) t.set(l.code, l.name, nullptr);
}

// ---- 71 ----

void ControlCommand::set_thread_control() { Thread::loseControl(); }

void ControlCommand::do_command() {
  Master* master = Master::theMaster;
  CtlParms request;
  // An unreadable request gets no answer. Refused and unknown ones are read in full first, so they
  // can be answered with -1 on the same stream.
  if (!request.route(*_stream)) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    _status = 0;
    return;
  }
  dprintfx(D_CONFIG, "Received Control command \n");
  // Who asks is what the connection proved, never the name in the request.
  const PeerIdentity* p = peer();
  std::string who;
  // The order of the tests matters: uid() is asked only of a peer with credentials.
  // isAdministrator also receives who, which the messages below print; it stays empty when the
  // call is not reached, and the refusal then shows "unknown".
  bool admin = p && p->has_credentials() && master && master->isAdministrator(p->uid(), who);
  const char* host = _machine ? _machine->name().c_str() : "";
  if (!admin) {
    dprintfx(D_ALWAYS, "Only the Vantrel administrator is permitted to issue control "
             "commands.\n");
    dprintfx(D_ALWAYS, "Control request from \"%s\" (uid %d) on machine \"%s\" refused.\n",
             who.empty() ? "unknown" : who.c_str(),
             p && p->has_credentials() ? static_cast<int>(p->uid()) : -1, host);
    _status = answer(*_stream, -1);
    return;
  }
  // From here on admin is true, so p and master are known to be non-null and are used without
  // further tests.
  const char* name = operation_name(request.operation);
  if (!name) {
    dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
             who.c_str(), static_cast<int>(p->uid()), host);
    _status = answer(*_stream, -1);
    return;
  }
  dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name,
           who.c_str(), static_cast<int>(p->uid()), host);
  // The answer goes out before the operation runs. A 0 therefore means that the request was
  // accepted, not that it succeeded, and the sender does not wait for a shutdown or drain to
  // finish.
  _status = answer(*_stream, 0);
  switch (request.operation) {
    case CtlParms::SHUTDOWN: master->shutdownCmd(); break;
    case CtlParms::RECYCLE:
      // On a thread of its own: the recycle stops the listeners and this connection.
      if (Thread::start(Thread::default_attrs, &recycle_thread, master, 0, "Master::recycle") < 0) {
        dprintfx(D_ALWAYS, "Cannot start new recycle thread.\n");
        // If the recycle thread cannot be started, the master falls back to a shutdown request, so
        // the accepted command still has an effect.
        master->sigShutdown(1);
      }
      break;
    case CtlParms::RECONFIG: {
      SemaphoreConfig& lock = configuration_lock();
      // Paired with the v below under the same label. reconfigCmd does not release the lock for
      // its caller, so a new early exit between the two would leave it held.
      lock.pr("virtual void ControlCommand::do_command()");
      master->reconfigCmd();
      lock.v("virtual void ControlCommand::do_command()");
      break;
    }
    // The administrator's drains are remembered: a file system's recovery keeps them.
    case CtlParms::DRAIN:
    // DRAIN and DRAINSTARTD end in the same call, just as RESUME and RESUMESTARTD do further down;
    // DRAINSCHEDD and RESUMESCHEDD pass a different first argument. A drain and its resume have to
    // use the same pair of arguments to match.
    case CtlParms::DRAINSTARTD: master->drainFor(4, Master::ADMINISTRATOR); break;
    case CtlParms::DRAINSCHEDD: master->drainFor(1, Master::ADMINISTRATOR); break;
    case CtlParms::FLUSH: master->sendFlushCommand(); break;
    case CtlParms::SUSPEND: master->sendSuspendCommand(); break;
    case CtlParms::RESUME:
    case CtlParms::RESUMESTARTD: master->resumeFor(4, Master::ADMINISTRATOR); break;
    case CtlParms::RESUMESCHEDD: master->resumeFor(1, Master::ADMINISTRATOR); break;
    case CtlParms::DUMPLOGS: master->sendDumplogsCommand(); break;
    // The class commands and CAPTURE pass the whole request on, since their details are in its
    // other fields and not in the operation number.
    case CtlParms::DRAINCLASS: master->sendDrainClassCommand(4, request); break;
    case CtlParms::RESUMECLASS: master->sendResumeClassCommand(4, request); break;
    case CtlParms::CAPTURE: master->sendRequestToStartd(61, request); break;
    default: break;
  }
}

// ---- 67 ----

void CMnotifyCommandIn::set_thread_control() { Thread::loseControl(); }

void CMnotifyCommandIn::do_command() {
  Master* master = Master::theMaster;
  const char* from = _machine ? _machine->name().c_str() : "";
  dprintfx(D_CONFIG, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
           from);
  dprintfx(D_TRANSACTION, "@@@ CMnotify machine %s\n", from);
  if (!master) return;
  const PeerIdentity* p = peer();
  // A notice counts as local if it came over the local socket or if the connection's machine bears
  // this host's name. The two kinds are handled quite differently: a local one is passed on to the
  // cluster without reading a name, a remote one must carry the new manager's name.
  bool local = p && p->kind() == PeerIdentity::LOCAL;
  if (!local && Machine::nameCompare(from, master->hostName().c_str()) == 0) local = true;
  SemaphoreConfig& lock = configuration_lock();
  if (local) {
    dprintfx(D_CONFIG, "CMnotifyCommandIn::do_command: Notification received from local CM. "
             "Forwarding notifications to the cluster.\n");
    // The manager's name may change: the configuration lock for write.
    lock.p("virtual void CMnotifyCommandIn::do_command()");
    // The lookup returns a counted reference, given back below. Without a manager process here the
    // last known manager stays as it is, yet the notifications are still sent.
    DaemonProcess* cm = master->daemonAt(Master::CM);
    if (cm) {
      // This host runs the central manager: it is the manager the cluster learns.
      master->changeLastKnownCM(master->hostName());
      cm->rel_ref("virtual void CMnotifyCommandIn::do_command()");
    }
    // Comes after changeLastKnownCM and under the same lock, so this host's name is already
    // recorded when the notifications are made.
    master->sendCMnotifications();
    lock.v("virtual void CMnotifyCommandIn::do_command()");
    return;
  }
  std::string name;
  if (!route_std(*_stream, name)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", name.c_str());
  // The name comes from another machine, so its form is checked before it reaches the master's
  // state. A bad name is logged and dropped, and _status is left alone because the record itself
  // was read.
  if (!Machine::validName(name.c_str())) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: \"%s\" is no host name; ignored.\n", name.c_str());
    return;
  }
  // The role's state may change: the configuration lock for write.
  lock.p("virtual void CMnotifyCommandIn::do_command()");
  master->cm_notify(name);
  lock.v("virtual void CMnotifyCommandIn::do_command()");
}

// ---- 13, 79, 224, 121 ----

namespace {

// Configuration services answer only the hosts of the configuration.
bool from_configured_host(InboundTransAction& t, const char* what) {
  Master* master = Master::theMaster;
  // Judges by the peer's proven identity alone. It is the lighter of the two checks: it yields no
  // machine name and so suits requests that do not act on the sender's behalf.
  if (master && master->peerIsConfiguredHost(t.peer())) return true;
  const PeerIdentity* p = t.peer();
  dprintfx(D_ALWAYS, "%s from %s refused: not a host of the configuration.\n", what,
           p ? p->describe() : "an unknown peer");
  return false;
}

// 13, 79 and 224 name the sending machine: only a credential that speaks for a configured
// machine in a daemon's account, from one of that machine's addresses (the listener checked
// the address when it gave the master role), or a daemon of this host over the local socket.
// The machine's name, as proven, goes to name.
bool from_configured_machine(InboundTransAction& t, const char* what, std::string& name) {
  Master* master = Master::theMaster;
  const PeerIdentity* p = t.peer();
  // Starts as refused and becomes true along one of two paths. A local peer needs a machine and
  // must not be a mere user; a remote one needs a MUNGE credential that names a machine, the
  // master role and a place in the configuration.
  bool ok = false;
  if (master && p && p->machine) {
    if (p->kind() == PeerIdentity::LOCAL)
      ok = !p->user_only();
    else
      ok = p->source() == PeerIdentity::SOURCE_MUNGE && !p->machine_name().empty() &&
           p->hasRole(ROLE_MASTER) && master->peerIsConfiguredHost(p);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "%s from %s refused: not a daemon of a configured machine.\n", what,
             p ? p->describe() : "an unknown peer");
    return false;
  }
  // Written only on success. A true return also means that Master::theMaster is non-null, which
  // the callers rely on when they use master without testing it.
  name = p->machine->name().c_str();
  return true;
}

}  // namespace

void VtConfigStatsInboundTx::set_thread_control() { Thread::loseControl(); }

void VtConfigStatsInboundTx::do_command() {
  static const char* const who = "virtual void VtConfigStatsInboundTx::do_command()";
  Master* master = Master::theMaster;
  std::string from;
  if (!from_configured_machine(*this, "ConfigStats request", from)) {
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "%s: Received ConfigStats request from machine = %s\n", who, from.c_str());
  // 0 means that statistics follow, -1 that no database is in use, and -2 that the statistics
  // could not be had. The value is sent first, so the receiver knows whether to read on.
  int rc = 0;
  VtConfigStats stats;
  if (!master->configFromDatabase()) {
    dprintfx(D_ALWAYS, "%s: Vantrel is not configured to use a database.\n", who);
    rc = -1;
  } else {
    // One request at a time compares and reconfigures: a change reconfigures once.
    MutexGuard g(master->configStatsLock());
    std::string part, why;
    if (!Master::databasePartNow(part, why)) {
      dprintfx(D_ALWAYS, "%s: Unable to get VtConfigDBStats object.\n", who);
      dprintfx(D_ALWAYS, "%s: %s\n", who, why.c_str());
      rc = -2;
    } else if (master->configStats(stats) && !stats.isUpToDate(&part)) {
      // Reached only if the master holds statistics that differ from the database part just read.
      // A second request waiting on the mutex compares again after this reconfiguration and
      // normally finds nothing left to do.
      dprintfx(D_ALWAYS, "%s: the master configuration file or the configuration database "
               "changed; reconfiguring.\n", who);
      {
        SemaphoreConfig& lock = configuration_lock();
        lock.pr(who);
        master->reconfigCmd();
        lock.v(who);
      }
      // Asked again because the new configuration may no longer use a database. The statistics are
      // fetched anew too, as those in hand describe the state before the change.
      if (!master->configFromDatabase()) {
        dprintfx(D_ALWAYS, "%s: Vantrel is not configured to use a database.\n", who);
        rc = -1;
      } else if (!master->configStats(stats)) {
        rc = -2;
      }
    } else if (!master->configStats(stats)) {
      rc = -2;
    }
    if (rc == -2 && why.empty())
      dprintfx(D_ALWAYS, "%s: Unable to get VtConfigDBStats object.\n", who);
  }
  // The mutex was released at the end of the block above, so a slow receiver does not hold up
  // other requests while the answer is sent.
  VtStream& s = *_stream;
  s.encode();
  if (!s.route(rc)) {
    dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", who, from.c_str());
    _status = 0;
    return;
  }
  // Stays 1 when rc is -1 or -2: a refusal that was delivered whole is a successful exchange,
  // consisting of the number and the end of the record.
  _status = 1;
  if (rc == 0) {
    dprintfx(D_ALWAYS, "Routing VtConfigDBStats.\n");
    _status = stats.route(s);
  }
  if (!_status || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from.c_str());
    _status = 0;
  }
}

void InboundRawConfiguratorTransAction::set_thread_control() { Thread::loseControl(); }

void InboundRawConfiguratorTransAction::do_command() {
  static const char* const who = "virtual void InboundRawConfiguratorTransAction::do_command()";
  Master* master = Master::theMaster;
  std::string from;
  if (!from_configured_machine(*this, "Raw configuration request", from)) {
    _status = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ InboundRawConfiguratorTransAction::do_command\n");
  dprintfx(0x80000, "%s: inbound raw trans action from machine %s.\n", who, from.c_str());
  bool database = master->configFromDatabase();
  // The acknowledgment is 0 or -1. After 0 the count and that many buffers follow; after -1 the
  // record ends at once.
  int ack = 0;
  if (!database) {
    dprintfx(D_ALWAYS, "%s: Vantrel is not configured to use a database.\n", who);
    ack = -1;
  }
  VtStream& s = *_stream;
  s.encode();
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", who, from.c_str());
    _status = 0;
    return;
  }
  if (ack == -1) {
    _status = s.endofrecord(1);
    if (!_status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from.c_str());
    // A configuration of files has no database to register the host in.
    return;
  }
  // A local vector owns the bytes for the whole loop, which the datum entries below need because
  // they point into its strings.
  std::vector<std::string> buffers = master->rawBuffers();
  int count = static_cast<int>(buffers.size());
  dprintfx(0x80000, "%s: Writing count of raw buffers to configurator.\n", who);
  // The count precedes the buffers so that the receiver knows how many to read. With no buffers it
  // is 0 and the loop sends nothing.
  if (!s.route(count)) {
    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from.c_str());
    _status = 0;
    return;
  }
  _status = 1;
  for (std::string& b : buffers) {
    datum d;
    // The length travels separately from the pointer, so a buffer may contain zero bytes.
    d.dptr = b.data();
    d.dsize = static_cast<int>(b.size());
    if (!ConfigBuffers::routeDatum(s, d)) {
      _status = 0;
      break;
    }
  }
  if (!_status || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from.c_str());
    _status = 0;
  }
  // The count went out: the host is recorded as configured from this one.
  std::string error;
  // The host is registered under its proven name, not one it sent, together with this master as
  // its source. A failure is only logged, since the answer has already gone out.
  if (VtConfigDB::registerHost(from, master->hostName(), &error) < 0)
    dprintfx(D_ALWAYS, "%s: %s cannot be registered in the configuration database: %s\n", who,
             from.c_str(), error.c_str());
  else
    dprintfx(D_ALWAYS, "%s: %s is registered as configured from %s.\n", who, from.c_str(),
             master->hostName().c_str());
}

void DeregisterHostCommandIn::set_thread_control() { Thread::loseControl(); }

void DeregisterHostCommandIn::do_command() {
  static const char* const who = "virtual void DeregisterHostCommandIn::do_command()";
  Master* master = Master::theMaster;
  std::string from;
  if (!from_configured_machine(*this, "DeregisterHost request", from)) {
    _status = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ DeregisterHostCommandIn::do_command from %s\n", from.c_str());
  // Set before the database work because no answer is sent: a missing database or a failed removal
  // shows in the log, not in _status.
  _status = 1;
  if (!master->configFromDatabase()) {
    dprintfx(D_ALWAYS, "%s: Vantrel is not configured to use a database.\n", who);
    return;
  }
  std::string error;
  // Removes the entry of the sender itself; from is the proven machine name, so a host cannot name
  // another one here.
  if (VtConfigDB::deregisterHost(from, &error) < 0)
    dprintfx(D_ALWAYS, "%s: the registration of %s cannot be removed: %s\n", who, from.c_str(),
             error.c_str());
  else
    dprintfx(D_ALWAYS, "%s: the registration of %s is removed.\n", who, from.c_str());
}

void GetScheddListInboundTransaction::set_thread_control() { Thread::loseControl(); }

void GetScheddListInboundTransaction::do_command() {
  dprintfx(D_TRANSACTION, "@@@ GetScheddListTx\n");
  if (!from_configured_host(*this, "GetScheddList request")) {
    _status = 0;
    return;
  }
  Master* master = Master::theMaster;
  // Without active public schedds the array stays empty and is sent as such, so the requester gets
  // an empty list and not an error.
  ElementArray names;
  if (master)
    for (const std::string& n : master->getActivePublicSchedds())
      names.strings().insert(string(n.c_str()));
  VtStream& s = *_stream;
  s.encode();
  _status = s.route(static_cast<Element&>(names)) && s.endofrecord(1) ? 1 : 0;
  if (!_status)
    dprintfx(D_ALWAYS, "%s: the schedd list cannot be sent.\n", __PRETTY_FUNCTION__);
}

void GetActiveScheddsOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void GetActiveScheddsOutboundTransaction::do_command() {
  static const char* const who = "virtual void GetActiveScheddsOutboundTransaction::do_command()";
  VtStream* s = stream();
  // The request has no fields, so closing the record sends it. The stream is then turned to
  // decoding for the reply.
  if (!s || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd "
             "request.\n");
    _status = 0;
    return;
  }
  dprintfx(D_CONFIG, "Requesting list of active schedds from central manager.\n");
  s->decode();
  SimpleVector<VtMachine*> found(0, 5);
  // Gives back the references that the lookups took. Both the failure path and the normal end call
  // it, so a new return after the loop has to do so too.
  auto drop = [&] {
    for (int i = 0; i < found.size(); ++i) found[i]->rel_ref(who);
    found.clear();
  };
  bool ok = s->skiprecord() != 0;
  for (int n = 0; ok; ++n) {
    Element* e = nullptr;
    // n counts the end marker as well. If MAX_SCHEDDS were 3, three names and the marker at n = 3
    // would pass, while a fourth name would lead to n = 4 and fail the reply. This bounds what a
    // peer that sends no marker can make us read.
    if (n > MAX_SCHEDDS || !Element::route_decode(*s, e) || !e) {
      ok = false;
      break;
    }
    // The list is closed by an element of this type and not by a count. A reply that breaks off
    // before it is treated as failed, and the names read so far are discarded.
    bool end = e->type() == VT_TYPE_END;
    if (!end) {
      string name;
      e->to_string(name);
      // Names of machines unknown here are passed over. One that is known but is not a VtMachine
      // has its reference released at once, since drop sees only the entries of found.
      if (Machine* m = Machine::find_machine(name.c_str())) {
        if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
          found.insert(vm);
        else
          m->rel_ref(who);
      }
    }
    // Done before the end test so that the marker element is freed as well.
    e->deallocate();
    if (end) break;
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
    drop();
    _status = 0;
    return;
  }
  s->skiprecord();
  // An empty reply does not replace the list the master already holds; it still counts as a
  // success.
  if (found.size() > 0) {
    dprintfx(D_CONFIG, "Received %d active schedds from central manager.\n", found.size());
    if (Master::theMaster) Master::theMaster->setActiveSchedds(found);
  }
  drop();
  _status = 1;
}

void DisableSavelogCommandIn::set_thread_control() { Thread::loseControl(); }

void DisableSavelogCommandIn::do_command() {
  Master* master = Master::theMaster;
  // Only a daemon of this host writes into this host's save-log directory.
  if (!master || !master->peerIsOwnHostDaemon(peer())) {
    const PeerIdentity* p = peer();
    dprintfx(D_ALWAYS, "DisableSavelog request from %s refused: not a daemon of this host.\n",
             p ? p->describe() : "an unknown peer");
    _status = 0;
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ DisableSavelog\n");
  // The record is empty; anything else in it is ignored.
  master->disableSavelog(__PRETTY_FUNCTION__);
  // No answer is written; the value reports that the request was accepted and passed to the
  // master.
  _status = 1;
}

// ---- 36 ----

bool MasterProtocolResetCommand::senderAccepted() {
  // A missing master counts as a refusal, because without one there is nothing to compare the peer
  // with.
  return Master::theMaster && Master::theMaster->peerIsOwnHostDaemon(peer());
}

std::string MasterProtocolResetCommand::acceptedSender() {
  // Completes the wording for the accepted sender; without a master the host name is simply left
  // blank.
  return "a daemon of machine " + (Master::theMaster ? Master::theMaster->hostName() : std::string());
}

void MasterProtocolResetCommand::reset_protocol(const string& name, int version) {
  // A machine unknown here is unknown to this host's daemons too: nothing to pass on.
  if (!machineKnown() || !Master::theMaster) return;
  Master::theMaster->forwardProtocolReset(name, version);
}

// ---- outbound ----

void MasterControlCommandOut::set_thread_control() { Thread::loseControl(); }

void MasterControlCommandOut::do_command() {
  VtStream* s = stream();
  // The record carries no fields, so ending it is the whole message. A missing stream gives 0.
  _status = s && s->endofrecord(1) ? 1 : 0;
}

void MasterRequestCommandOut::set_thread_control() { Thread::loseControl(); }

void MasterRequestCommandOut::do_command() {
  VtStream* s = stream();
  // The && chain stops at the first failure, so the record is not closed after a request that was
  // sent only in part.
  _status = s && _request.route(*s) && s->endofrecord(1) ? 1 : 0;
}

void BinaryControlCommand::set_thread_control() { Thread::loseControl(); }

void BinaryControlCommand::do_command() {
  VtStream* s = stream();
  // Sends the single value _on; the same chain as above guards the stream and the end of the
  // record.
  _status = s && s->route(_on) && s->endofrecord(1) ? 1 : 0;
}

void SendCMDaemonsRunsHereOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
  VtStream* s = stream();
  if (!s) {
    _status = 0;
    return;
  }
  // The startd value goes first and the schedd value second. The fields carry no labels, so
  // swapping them would make the receiver mix them up.
  if (!s->route(_startd)) {
    dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
    _status = 0;
    return;
  }
  if (!s->route(_schedd)) {
    dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
    _status = 0;
    return;
  }
  _status = s->endofrecord(1) ? 1 : 0;
}

void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyStreamCommandOut::do_command() {
  VtStream* s = stream();
  // Sends the manager's name in the form that CMnotifyCommandIn reads for a remote notice: one
  // string, then the end of the record.
  if (!s || !route_std(*s, _name) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
    _status = 0;
    return;
  }
  _status = 1;
}

int CMnotifyStreamCommandOut::reInit(int) {
  // Checked before the retry budget, so a master that is going down is not kept busy by a peer it
  // cannot reach.
  if (Master::theMaster && Master::theMaster->shuttingDown()) {
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
             __PRETTY_FUNCTION__);
    return 0;
  }
  // Returns 1 to try again and 0 to give up. The test uses the value before the decrement: with
  // _retries at 2, two calls return 1 and the third returns 0.
  return _retries-- > 0 ? 1 : 0;
}
