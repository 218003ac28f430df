/*
 * Carries the central manager's failover messages between masters, and the daemons' timeout
 * notices to their own master. An inbound command gives up the run-control token, logs its sender
 * and passes the event to Master::theMaster, which keeps the state of the role; with no master the
 * event ends at the log. The timeout notice is the one message here with a body and the one
 * refused by origin. The outbound commands send an empty record and leave in _status whether it
 * went out.
 */
#include "master/FailoverCommands.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterCommands.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;

// An unidentified sender gives an empty string, so the %s of the log lines gets no null pointer.
const char* sender_of(Machine* m) { return m ? m->name().c_str() : ""; }

using MasterCommands::route_std;

}  // namespace

// ---- inbound ----

void CMheartbeatCommandIn::set_thread_control() { Thread::loseControl(); }

void CMheartbeatCommandIn::do_command() {
  const char* from = sender_of(_machine);
  dprintfx(D_FULLDEBUG, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = "
           "%s\n", from);
  dprintfx(D_TRANSACTION, "@@@ CMheartbeat machine %s\n", from);
  if (Master::theMaster) Master::theMaster->cm_heartbeat(from);
}

void CMrequestCommandIn::set_thread_control() { Thread::loseControl(); }

void CMrequestCommandIn::do_command() {
  const char* from = sender_of(_machine);
  dprintfx(D_FULLDEBUG, "CMrequestCommandIn::do_command: Received CM_request from machine = "
           "%s\n", from);
  dprintfx(D_TRANSACTION, "@@@ CMrequest machine %s\n", from);
  if (Master::theMaster) Master::theMaster->cm_request(_machine);
}

void CMretiringCommandIn::set_thread_control() { Thread::loseControl(); }

void CMretiringCommandIn::do_command() {
  const char* from = sender_of(_machine);
  dprintfx(D_FULLDEBUG, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
           from);
  dprintfx(D_TRANSACTION, "@@@ CMretiring machine %s\n", from);
  if (Master::theMaster) Master::theMaster->cm_retiring(from);
}

void CMtimeoutCommand::set_thread_control() { Thread::loseControl(); }

void CMtimeoutCommand::do_command() {
  const char* from = sender_of(_machine);
  dprintfx(D_FULLDEBUG, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
           from);
  dprintfx(D_TRANSACTION, "@@@ CMtimeout machine %s\n", from);
  // Only the daemons of this host report their own failures here.
  Master* master = Master::theMaster;
  const PeerIdentity* p = peer();
  bool local = p && p->kind() == PeerIdentity::LOCAL && !p->user_only();
  // Either proof of origin is enough: a local peer that is not user_only, or a sender that is this
  // host's own machine object.
  if (!local && master && _machine != master->ownMachine()) {
    dprintfx(D_ALWAYS, "CM_TIMEOUT from %s refused: it does not come from this host.\n",
             p ? p->describe() : from);
    _status = 0;
    return;
  }
  std::string name;
  // The name is read before the master hears of the timeout, so a broken record sets _status to 0
  // and changes nothing.
  if (!route_std(*_stream, name)) {
    dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
    _status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.c_str());
  if (Master::theMaster) Master::theMaster->cm_timeout(name);
}

// ---- outbound ----

void CMheartbeatCommandOut::do_command() {
  dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", _machine.c_str());
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}

int CMheartbeatCommandOut::reInit(int) {
  // This test ends the chain: a failed datagram queues one stream heartbeat, and that one's own
  // reInit returns here.
  if (socket_type() != VT_DATAGRAM_SOCKET) return 0;
  // The datagram did not go out: one heartbeat by stream instead.
  Machine* m = Machine::find_machine(_machine.c_str());
  if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
    vm->queueStreamMaster(new CMheartbeatCommandOut(_machine, VT_STREAM_SOCKET));
  // The reference from find_machine is given back even when the machine is no VtMachine and
  // nothing was queued.
  if (m) m->rel_ref("virtual int CMheartbeatCommandOut::reInit(int)");
  return 0;
}

void CMrequestCommandOut::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}

void CMretiringCommandOut::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}
