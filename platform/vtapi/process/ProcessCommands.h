// ProcessCommands: the orders every daemon's process frame takes from the master of its
// own machine: the protocol reset of a machine (36), the on/off switches (logs 111, save
// logs 112; accounting 113 and reservation accounting 145 are the schedd's), and the dump
// of the log buffer (170); with the protocol reset's sender (36).
#pragma once

#include "core/string.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class CommandTable;

// Transaction codes of the frame's orders.
enum ProcessCommandCode : int {
  PROTOCOL_RESET = 36,
  ENABLE_LOGS = 111,
  ENABLE_SAVELOGS = 112,
  ENABLE_ACCOUNTING = 113,
  DISABLE_SAVELOG = 121,
  ENABLE_RESERVATION_ACCOUNTING = 145,
  DUMP_LOGS = 170,
};

// 36 inbound: a host name (string) and the protocol version (int) its daemons speak.
// From an accepted sender (senderAccepted) a version in [OLDEST_VERSION,
// VT_PROTOCOL_VERSION] becomes the last known version of the named machine; a machine this
// process has no record of is left unknown (no record is made). A record that cannot be
// read, a name that is no host name, a version outside the range or another sender:
// logged, nothing changed.
class InProtocolResetCommand : public InboundTransAction {
 public:
  // The oldest protocol version a peer can announce.
  static constexpr int OLDEST_VERSION = 1;

  InProtocolResetCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

  const string& machineName() const { return _name; }
  int version() const { return _version; }
  // The named machine had a record here (its version is now the one received).
  bool machineKnown() const { return _known; }

 protected:
  // The master of this process's own machine (PeerCheck::isOwnMaster); the master itself
  // takes 36 from the daemons of its host instead.
  virtual bool senderAccepted();
  // Who may send, for the refusal line.
  virtual std::string acceptedSender();
  // Runs after an accepted reset of a version in range (known machine or not); the master
  // forwards the reset to its daemons here.
  virtual void reset_protocol(const string& name, int version) {
    (void)name;
    (void)version;
  }

 private:
  string _name;
  int _version = 0;
  bool _known = false;
};

// 36 outbound: a host name and its protocol version; no answer is read.
class OutProtocolResetCommand : public OutboundTransAction {
 public:
  OutProtocolResetCommand(const string& name, int version)
      : OutboundTransAction(PROTOCOL_RESET, VT_STREAM_SOCKET), _name(name), _version(version) {}
  void do_command() override;
  void set_thread_control() override;
  const string& machineName() const { return _name; }
  int version() const { return _version; }

 private:
  string _name;
  int32_t _version;
};

// The base of the inbound on/off switches (111, 112, 113, 145): one XDR int, 1 on and 0 off,
// no answer. Taken only from the master of this process's own machine; then apply(on)
// does the switch. Another value, an unreadable record or another sender: logged,
// nothing changed.
class InBinaryControlCommand : public InboundTransAction {
 public:
  InBinaryControlCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

  // The name of a switch code for the log ("Logs", "SaveLogs", "Accounting",
  // "ReservationAccounting"); "Switch" for another code.
  static const char* switchName(int code);
  int code() { return routeFlag() & 0xFFFFFF; }

 protected:
  // The same rule as InProtocolResetCommand's.
  virtual bool senderAccepted();
  // Turns the switch on or off; its status is the transaction's.
  virtual void apply(bool on) = 0;
};

// 111: the daemon's log on or off ("Logs being turned off", "Resuming logs").
class LogsSwitchCommand : public InBinaryControlCommand {
 public:
  using InBinaryControlCommand::InBinaryControlCommand;

 protected:
  void apply(bool on) override;
};

// 112: the save-logs switch (SaveLogs).
class SaveLogsSwitchCommand : public InBinaryControlCommand {
 public:
  using InBinaryControlCommand::InBinaryControlCommand;

 protected:
  void apply(bool on) override;
};

// 170 inbound, an empty record from the master of the own machine: the logging buffer is
// written into the log, or the log says why not.
class DumplogsCommandIn : public InboundTransAction {
 public:
  DumplogsCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 121 outbound, an empty record to the master of the own machine: this daemon cannot write
// into the save-logs directory. No answer is read.
class DisableSavelogCommandOut : public OutboundTransAction {
 public:
  DisableSavelogCommandOut() : OutboundTransAction(DISABLE_SAVELOG, VT_STREAM_SOCKET) {}
  void do_command() override;
  void set_thread_control() override;
};

namespace ProcessCommands {
// The own machine of this process: the name its credentials carry.
std::string ownMachineName();
// The frame's rows of every daemon's command table: 36, 111, 112, 170, each from the
// master role (the transactions check that it is the own machine's master).
void fill(CommandTable& t);
// The handler of a frame code; null for another code.
typedef int (*Handler)(VtStream& stream, Machine* machine, void* arg);
Handler commandHandler(int code);
// The name of a frame code in the command tables; null for another code.
const char* commandName(int code);
}  // namespace ProcessCommands
