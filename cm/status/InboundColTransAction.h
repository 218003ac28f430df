// status/InboundColTransAction.h: the transactions a startd, a schedd or a region manager
// opens to the central manager about the state of its machines, served on the collector
// port, and the local transactions that decode their buffers on the machine's local queue.
//
// A report is applied only to the machine it speaks for: a startd's report names its
// machine, which must be the peer's machine (the one its credential proves, from one of that
// machine's addresses); a heartbeat is taken only from a region manager.
#pragma once

#include <cstdint>
#include <string>

#include "core/NetStream.h"
#include "core/string.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class cmMachine;
class Machine;

class InboundColTransAction : public InboundTransAction {
 public:
  InboundColTransAction(VtStream& stream, Machine* machine);
  ~InboundColTransAction() override;

  // Refuses a transaction without a peer machine; otherwise marks the peer REPORTED.
  void log_trans_start() override;
  // Served on the collector port; the stream port refuses these codes, but for the
  // schedd's own state (servedOnStreamPort), which a schedd sends on the queue that then
  // carries its jobs, so that it is up before its jobs arrive.
  int commandFilter() override;
  virtual bool servedOnStreamPort() const { return false; }

  cmMachine* peerMachine() const;

 protected:
  // Reads one buffer (xdr_bytes) into out; 1 when read.
  int readBuffer(std::string& out);
  // Set by log_trans_start when the transaction has no peer machine.
  bool _abandoned = false;
};

// 20: the startd's machine report as one buffer; decoded on the machine's local queue.
class StartdInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  void set_thread_control() override;
};

// 120: the startd's machine record again, sent for its adapters; decoded on the machine's
// local queue. A startd of protocol 91 or later is answered with the cluster's two adapter
// settings (17038, 17080), then 4001.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
 public:
  static constexpr int CLUSTER_ADAPTER_SETTING_1 = 17038;
  static constexpr int CLUSTER_ADAPTER_SETTING_2 = 17080;
  static constexpr int END_OF_SETTINGS = 4001;
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  void set_thread_control() override;
};

// 206: heartbeat status of many machines from a region manager; answered 1 once read.
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  void set_thread_control() override;
};

// 169, on the stream port: the master of a host tells whether a startd and a schedd run
// there; stored on the peer's own machine. No answer.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 19: the schedd's machine record as one buffer, decoded on the machine's local queue.
// A schedd above protocol 129 is answered with FAIR_SHARE_INTERVAL while fair share is on,
// else 0.
class ScheddInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  bool servedOnStreamPort() const override { return true; }
  void set_thread_control() override;
};

// 23: the schedd's machine record, decoded by cmMachine::scheddInfo on the listener thread.
class ScheddInfoCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  bool servedOnStreamPort() const override { return true; }
};

// 22: the peer's schedd (re)connected and asks to be reset. 180, its remote twin, comes
// from a schedd of another cluster: the schedd is reset without being marked connected or
// reported, and gets the remote send-all (181) and enable (182) orders; the scale-across
// main cluster ignores it. A fenced schedd or a machine that runs none is not reset.
class ScheddResetCommand : public InboundColTransAction {
 public:
  static constexpr int CODE = 22;
  static constexpr int REMOTE_CODE = 180;
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  bool servedOnStreamPort() const override { return true; }
};

// 24: the schedd of the peer machine shuts down.
class ScheddShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
  bool servedOnStreamPort() const override { return true; }
};

// 27: the startd of the peer machine shuts down.
class StartdShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

// The decoding half of a buffer hand-over, run on the peer machine's local queue. Holds a
// reference on the machine and owns the buffer.
class ColLocalTransaction : public OutboundTransAction {
 public:
  ColLocalTransaction(int code, cmMachine* machine, std::string buffer);
  ~ColLocalTransaction() override;
  void set_thread_control() override;
  // A refused or undecodable buffer stays so: it is never decoded again.
  int reInit(int attempt) override;

 protected:
  cmMachine* _machine;
  std::string _buffer;
};

// The startd's report: machine name, VtMachine record, CPU, MCM and core managers. The
// name must be the peer's machine; the record is applied by cmMachine::startdInfo
// and the CPU model installed on the machine.
class StartdInfoLocalTransaction : public ColLocalTransaction {
 public:
  StartdInfoLocalTransaction(cmMachine* machine, std::string buffer)
      : ColLocalTransaction(20, machine, std::move(buffer)) {}
  void do_command() override;
  // The reported name is that of the peer machine.
  static bool speaksFor(const cmMachine* peer, const char* name);
};

// The schedd's machine record, applied by cmMachine::scheddInfo.
class ScheddInfoLocalTransaction : public ColLocalTransaction {
 public:
  ScheddInfoLocalTransaction(cmMachine* machine, std::string buffer)
      : ColLocalTransaction(19, machine, std::move(buffer)) {}
  void do_command() override;
};

// The machine record of a SendAllAdapters, applied under "serverpath" (read) and the machine
// lock; a change of the machine's state is told to the scheduler.
class SendAllAdaptersLocalTransaction : public ColLocalTransaction {
 public:
  SendAllAdaptersLocalTransaction(cmMachine* machine, std::string buffer)
      : ColLocalTransaction(120, machine, std::move(buffer)) {}
  void do_command() override;
};

// Machine count, then per machine its name and its machine record. A name the central
// manager does not know is decoded into a scratch record and dropped.
class HeartbeatStatusLocalTransaction : public ColLocalTransaction {
 public:
  HeartbeatStatusLocalTransaction(cmMachine* machine, std::string buffer)
      : ColLocalTransaction(206, machine, std::move(buffer)) {}
  void do_command() override;
  // A machine whose startd the heartbeat found down: the schedd of every step pending or
  // running on it, when up, is told which of the step's machines may be down.
  static void queueMachineDownOrders(cmMachine* m);
};
