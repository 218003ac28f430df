// The master's transactions: the command table of the inbound ones, the control request
// (71) and its parameters, the central manager's start notice (67), the configuration
// services (13, 79, 121) and the outbound orders the master sends. The checkpoint order
// (94) is in MasterCkptOrderInboundTransaction.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/CtlParms.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "process/ProcessCommands.h"

class CommandTable;
class NetStream;

namespace MasterCommands {
// Writes the master's entries into the table.
void fill(CommandTable& table);
// Routes a std::string as the stream's string; 1 on success, 0 otherwise.
int route_std(NetStream& s, std::string& v);
}  // namespace MasterCommands

// 71: the control request from an administrator. Answered with one int: 0 accepted, -1
// refused (not an administrator, or an operation the master does not know).
class ControlCommand : public InboundTransAction {
 public:
  ControlCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 67: the central manager's start notice (empty) from this host, or a new central
// manager's name from another master.
class CMnotifyCommandIn : public InboundTransAction {
 public:
  CMnotifyCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 13, 79 and 224 come only from a configured machine: a credential of the machine in a
// daemon's account from one of the machine's addresses, or a daemon of this host over the
// local socket. Anyone else is logged and the connection closed.
//
// 13: configuration statistics. One int: 0 and the statistics record follow (after one
// reconfiguration when the master file or the database changed since they were taken), -1
// the configuration does not come from a database, -2 no statistics can be had.
class VtConfigStatsInboundTx : public InboundTransAction {
 public:
  VtConfigStatsInboundTx(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 79: the raw configuration for a configurator of another host. One int: 0, then the
// count of raw buffers (8) and each buffer (bytes), and the sending machine is registered
// in the database as configured from this host; -1 when the configuration does not come
// from a database (nothing registered: there is no database).
class InboundRawConfiguratorTransAction : public InboundTransAction {
 public:
  InboundRawConfiguratorTransAction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 224: the sending machine's registration is removed from the database. No answer; a host
// removes only its own.
class DeregisterHostCommandIn : public InboundTransAction {
 public:
  DeregisterHostCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 15: the active public schedds, for a command of a configured host: one string array
// element (empty before the first list from the resource manager), then the end of record.
class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  GetScheddListInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 14 to the resource manager: an empty request; the answer is a sequence of elements, each
// naming a schedd host, ended by the end element. A known machine among them joins the list
// that replaces the master's active schedds; an unreadable or empty answer keeps the old
// list. Never retried.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  // Most names taken from one answer.
  static constexpr int MAX_SCHEDDS = 65536;
  GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, VT_STREAM_SOCKET) {}
  void do_command() override;
  void set_thread_control() override;
  int reInit(int) override { return 0; }
};

// 121: a daemon could not write to the save-log directory.
class DisableSavelogCommandIn : public InboundTransAction {
 public:
  DisableSavelogCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 36 from a daemon of this host: the base sets the named machine's protocol version (a
// version in the known range, a machine known here); the master then passes the reset on
// to the daemons it runs, in the order central manager, startd, schedd, resource manager,
// region manager.
class MasterProtocolResetCommand : public InProtocolResetCommand {
 public:
  MasterProtocolResetCommand(VtStream& s, Machine* m) : InProtocolResetCommand(s, m) {}

 protected:
  bool senderAccepted() override;
  std::string acceptedSender() override;
  void reset_protocol(const string& name, int version) override;
};

// An order with an empty record: drain 45, resume 46, flush 47, suspend 48, dump logs 170.
class MasterControlCommandOut : public OutboundTransAction {
 public:
  explicit MasterControlCommandOut(int code, int retry = 1)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _retry(retry) {}
  void do_command() override;
  void set_thread_control() override;
  int reInit(int) override { return _retry; }

 private:
  int _retry;
};

// An order that carries the control request: drain class 85, resume class 86, accounting
// event 61, to the local startd.
class MasterRequestCommandOut : public OutboundTransAction {
 public:
  MasterRequestCommandOut(int code, const CtlParms& request)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _request(request) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  CtlParms _request;
};

// An on or off switch to a daemon of this host: logs 111, save logs 112, accounting 113,
// reservation accounting 145. Tried up to three times more.
class BinaryControlCommand : public OutboundTransAction {
 public:
  static constexpr int RETRIES = 3;
  BinaryControlCommand(int code, int on)
      : OutboundTransAction(code, VT_STREAM_SOCKET), _on(on ? 1 : 0) {}
  void do_command() override;
  void set_thread_control() override;
  int reInit(int attempt) override { return attempt <= RETRIES ? 1 : 0; }

 private:
  int32_t _on;
};

// 169: whether a startd and a schedd run on this host, to the central manager.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
 public:
  SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
      : OutboundTransAction(169, VT_STREAM_SOCKET), _startd(startd), _schedd(schedd) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  int32_t _startd;
  int32_t _schedd;
};

// 67 to another master or a local daemon: the central manager's host name.
class CMnotifyStreamCommandOut : public OutboundTransAction {
 public:
  explicit CMnotifyStreamCommandOut(const std::string& name)
      : OutboundTransAction(67, VT_STREAM_SOCKET), _name(name) {}
  void do_command() override;
  void set_thread_control() override;
  int reInit(int) override;

 private:
  std::string _name;
  int _retries = 1;
};
