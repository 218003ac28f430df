// The failover transactions of the central manager role between masters, and the
// timeout notice of the host's own daemons: heartbeat (68, by datagram), request (69),
// retiring (70) and timeout (66). The notify (67) is in MasterCommands.h.
#pragma once

#include <string>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

// Socket kind of a transaction sent as one datagram.
constexpr int VT_DATAGRAM_SOCKET = 2;

// 68 from the active master: the sender is alive.
class CMheartbeatCommandIn : public InboundTransAction {
 public:
  CMheartbeatCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 69: which host is the central manager? Only the active master answers (with 67).
class CMrequestCommandIn : public InboundTransAction {
 public:
  CMrequestCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 70: an alternate that held the role has stepped back.
class CMretiringCommandIn : public InboundTransAction {
 public:
  CMretiringCommandIn(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 66 from a daemon of this host: it cannot reach the central manager it names.
class CMtimeoutCommand : public InboundTransAction {
 public:
  CMtimeoutCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 68 to the master of `machine`: an empty record. A datagram that cannot be sent is
// replaced by one heartbeat by stream, which is not sent again.
class CMheartbeatCommandOut : public OutboundTransAction {
 public:
  CMheartbeatCommandOut(const std::string& machine, int socket_type)
      : OutboundTransAction(68, socket_type), _machine(machine) {}
  void do_command() override;
  int reInit(int) override;

 private:
  std::string _machine;
};

// 69: an empty record; never sent again.
class CMrequestCommandOut : public OutboundTransAction {
 public:
  CMrequestCommandOut() : OutboundTransAction(69, VT_STREAM_SOCKET) {}
  void do_command() override;
  int reInit(int) override { return 0; }
};

// 70: an empty record; retried by the queue like any order.
class CMretiringCommandOut : public OutboundTransAction {
 public:
  CMretiringCommandOut() : OutboundTransAction(70, VT_STREAM_SOCKET) {}
  void do_command() override;
};
