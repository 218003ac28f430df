/*
 * Carries out the control orders that a daemon takes from the master of its own machine, and
 * writes the outbound records of codes 36 and 121. The reset and switch handlers read the record,
 * then check the sender, then the value, and act last, so a failed step leaves the state as it
 * was. An unreadable record sets _status to 0, while a refused sender or value is logged and
 * leaves _status alone. The table frame_rows feeds both the registration in a CommandTable and the
 * lookups by code, which keeps the two in step.
 */
#include "process/ProcessCommands.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "process/PeerCheck.h"
#include "process/SaveLogs.h"
#include "sync/Thread.h"

namespace {

const char* sender_text(const PeerIdentity* p) { return p ? p->describe() : "an unknown peer"; }

// A transaction without a peer is refused. The command table asks only for the master role, which
// the master of other.example holds too; this check ties the role to this machine's name.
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

// Goes into the refusal line only. A class that overrides senderAccepted() must override this too,
// or the log names the wrong sender.
std::string InProtocolResetCommand::acceptedSender() {
  return "the master of machine " + ProcessCommands::ownMachineName();
}

void InProtocolResetCommand::do_command() {
  dprintfx(D_TRANSACTION, "@@@ ProtocolReset\n");
  _stream->decode();
  // Both fields are read before the sender is judged, so a truncated record fails with status 0
  // whoever sent it.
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
  // This must come before the lines below, which print _name unescaped. A name such as "bad
  // name\nforged line" ends here, where log_escaped() keeps it from starting a log line of its
  // own.
  if (!Machine::validName(_name.c_str())) {
    dprintfx(D_ALWAYS, "ProtocolReset: \"%s\" is no host name; ignored.\n",
             log_escaped(_name.c_str()).c_str());
    return;
  }
  // Both ends are accepted: with OLDEST_VERSION 1, version 1 passes and 0 does not.
  if (_version < OLDEST_VERSION || _version > VT_PROTOCOL_VERSION) {
    dprintfx(D_ALWAYS,
             "ProtocolReset: version %d of machine %s is outside %d to %d; ignored.\n", _version,
             _name.c_str(), OLDEST_VERSION, VT_PROTOCOL_VERSION);
    return;
  }
  // find_machine() hands out a reference, given back by rel_ref(); m is not touched after that,
  // and the log line uses _name instead.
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
  // The chain stops at the first failure, and a null stream also gives 0. The name goes before the
  // version, the order in which the inbound side reads them.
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

// The checks are common to the switches; a derived class supplies only apply(), which is reached
// with a proven sender and a value of 0 or 1.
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
  // Without this check the comparison in the apply() call would take a 7 for "off".
  if (value != 0 && value != 1) {
    dprintfx(D_ALWAYS, "%s: value %d is neither 1 (on) nor 0 (off); ignored.\n", name, value);
    return;
  }
  dprintfx(D_TRANSACTION, "Turning %s %s.\n", name, value ? "on" : "off");
  apply(value == 1);
}

void LogsSwitchCommand::apply(bool on) {
  Printer* p = Printer::defPrinter();
  if (!p) return;
  const bool was_on = p->printEnabled();
  // The farewell line is printed while the printer is still on, and the resuming line only after
  // it is on again; in the other order both would be lost. An order that repeats the present state
  // does nothing.
  if (was_on && !on) {
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->disablePrint();
  } else if (!was_on && on) {
    p->enablePrint();
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
}

void SaveLogsSwitchCommand::apply(bool on) {
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n"
                        : "Request received to disable save logs\n");
  // Called even if the switch already stands that way, unlike the log switch above.
  SaveLogs::setEnabled(on);
}

// ---- 170 ----

void DumplogsCommandIn::set_thread_control() { Thread::loseControl(); }

void DumplogsCommandIn::do_command() {
  dprintfx(D_TRANSACTION, "@@@ Dumplogs\n");
  if (!from_own_master(*this)) {
    dprintfx(D_ALWAYS, "Dumplogs from %s refused: only the master of machine %s gives it.\n",
             sender_text(peer()), ProcessCommands::ownMachineName().c_str());
    return;
  }
  Printer* p = Printer::defPrinter();
  if (!p) return;
  // Zero is success and logs nothing here. The two named results are told apart first, so that the
  // last branch means a real failure to write.
  int rc = p->dumpLogsToFile();
  if (rc == Printer::BUFFER_DISABLED)
    dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", __PRETTY_FUNCTION__);
  else if (rc == Printer::BUFFER_EMPTY)
    dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", __PRETTY_FUNCTION__);
  else if (rc != 0)
    dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", __PRETTY_FUNCTION__);
}

// ---- 121 ----

void DisableSavelogCommandOut::set_thread_control() { Thread::loseControl(); }

void DisableSavelogCommandOut::do_command() {
  VtStream* s = stream();
  // There are no fields to route: the transaction code is the whole message.
  _status = s && s->endofrecord(1) ? 1 : 0;
}

// ---- the frame's rows ----

namespace {

struct FrameRow {
  int code;
  const char* name;
  ProcessCommands::Handler handler;
};

// Orders without a row (113, 145 and the outbound 121) are unknown to fill() and to both lookups.
// A row added here is registered for ROLE_MASTER, so its transaction must still check whose master
// is calling.
const FrameRow frame_rows[] = {
    {PROTOCOL_RESET, "ProtocolReset", CommandDriver<InProtocolResetCommand>::run},
    {ENABLE_LOGS, "EnableLogs", CommandDriver<LogsSwitchCommand>::run},
    {ENABLE_SAVELOGS, "EnableSavelogs", CommandDriver<SaveLogsSwitchCommand>::run},
    {DUMP_LOGS, "Dumplogs", CommandDriver<DumplogsCommandIn>::run},
};

}  // namespace

void ProcessCommands::fill(CommandTable& t) {
  for (const FrameRow& r : frame_rows) t.set(r.code, r.name, r.handler, ROLE_MASTER);
}

ProcessCommands::Handler ProcessCommands::commandHandler(int code) {
  for (const FrameRow& r : frame_rows)
    if (r.code == code) return r.handler;
  return nullptr;
}

// The text is a literal of the table, so the pointer stays valid for the life of the process.
const char* ProcessCommands::commandName(int code) {
  for (const FrameRow& r : frame_rows)
    if (r.code == code) return r.name;
  return nullptr;
}
