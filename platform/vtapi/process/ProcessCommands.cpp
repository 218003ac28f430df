#include "process/ProcessCommands.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "sync/Thread.h"

namespace {

const char* sender_text(const PeerIdentity* p) { return p ? p->describe() : "an unknown peer"; }

bool from_own_master(const InboundTransAction& t) {
  const PeerIdentity* p = t.peer();
  const std::string host = ProcessCommands::ownMachineName();
  return p && PeerCheck::isOwnMaster(*p, host.c_str());
}

}  // namespace

std::string ProcessCommands::ownMachineName() { return PeerCredential::machineName(); }

// ---- 36 ----

void InProtocolResetCommand::set_thread_control() { Thread::loseControl(); }

bool InProtocolResetCommand::senderAccepted() { return from_own_master(*this); }

std::string InProtocolResetCommand::acceptedSender() {
  return "the master of machine " + ProcessCommands::ownMachineName();
}

void InProtocolResetCommand::do_command() {
  dprintfx(D_TRANSACTION, "@@@ ProtocolReset\n");
  _stream->decode();
  if (!_stream->route(_name) || !_stream->route(_version)) {
    dprintfx(D_ALWAYS, "ProtocolReset: cannot receive the machine and its version from %s.\n",
             sender_text(peer()));
    _status = 0;
    return;
  }
  if (!senderAccepted()) {
    dprintfx(D_ALWAYS, "ProtocolReset from %s refused: only %s gives it.\n", sender_text(peer()),
             acceptedSender().c_str());
    return;
  }
  if (!Machine::validName(_name.c_str())) {
    dprintfx(D_ALWAYS, "ProtocolReset: \"%s\" is no host name; ignored.\n",
             log_escaped(_name.c_str()).c_str());
    return;
  }
  if (_version < OLDEST_VERSION || _version > VT_PROTOCOL_VERSION) {
    dprintfx(D_ALWAYS,
             "ProtocolReset: version %d of machine %s is outside %d to %d; ignored.\n", _version,
             _name.c_str(), OLDEST_VERSION, VT_PROTOCOL_VERSION);
    return;
  }
  if (Machine* m = Machine::find_machine(_name.c_str())) {
    m->setLastKnownVersion(_version);
    m->rel_ref(__PRETTY_FUNCTION__);
    _known = true;
    dprintfx(D_ALWAYS, "ProtocolReset: machine %s speaks protocol version %d.\n", _name.c_str(),
             _version);
  } else {
    dprintfx(D_ALWAYS, "ProtocolReset: machine %s is not known here; nothing changed.\n",
             _name.c_str());
  }
  reset_protocol(_name, _version);
}

void OutProtocolResetCommand::set_thread_control() { Thread::loseControl(); }

void OutProtocolResetCommand::do_command() {
  VtStream* s = stream();
  _status = s && s->route(_name) && s->route(_version) && s->endofrecord(1) ? 1 : 0;
  if (!_status)
    dprintfx(D_ALWAYS, "ProtocolReset: cannot send the version of machine %s.\n", _name.c_str());
}

// ---- 111, 112, 113, 145 ----

const char* InBinaryControlCommand::switchName(int code) {
  switch (code) {
    case ENABLE_LOGS: return "Logs";
    case ENABLE_SAVELOGS: return "SaveLogs";
    case ENABLE_ACCOUNTING: return "Accounting";
    case ENABLE_RESERVATION_ACCOUNTING: return "ReservationAccounting";
    default: return "Switch";
  }
}

void InBinaryControlCommand::set_thread_control() { Thread::loseControl(); }

bool InBinaryControlCommand::senderAccepted() { return from_own_master(*this); }

void InBinaryControlCommand::do_command() {
  const char* name = switchName(code());
  int value = -1;
  _stream->decode();
  if (!_stream->route(value)) {
    dprintfx(D_ALWAYS, "%s: cannot receive the on/off value from %s.\n", name,
             sender_text(peer()));
    _status = 0;
    return;
  }
  if (!senderAccepted()) {
    dprintfx(D_ALWAYS, "%s from %s refused: only the master of machine %s gives it.\n", name,
             sender_text(peer()), ProcessCommands::ownMachineName().c_str());
    return;
  }
  if (value != 0 && value != 1) {
    dprintfx(D_ALWAYS, "%s: value %d is neither 1 (on) nor 0 (off); ignored.\n", name, value);
    return;
  }
  dprintfx(D_TRANSACTION, "Turning %s %s.\n", name, value ? "on" : "off");
  apply(value == 1);
}
