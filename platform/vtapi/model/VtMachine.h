// VtMachine: the daemons' machine record: what its startd and schedd report, the outbound
// queues to its daemons and its transaction counts.
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "model/Machine.h"
#include "net/TransActionCounter.h"
#include "sync/Mutex.h"

class MachineQueue;
class OutboundTransAction;

// Heartbeat status of a machine.
enum HeartbeatStatus_t : int32_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2 };

// Field codes of machine fields (for the changed-field bits).
enum : int32_t {
  VT_MACHINE_FIRST_FIELD = 25000,
  VT_MACHINE_STARTD_RUNNING = 25086,
  VT_MACHINE_STARTD_STATE = 25091,
  VT_MACHINE_LAST_FIELD = 25160,
};

class VtMachine : public Machine {
 public:
  // The daemons a machine's outbound queues reach.
  enum Daemon { MASTER = 0, SCHEDD = 1, STARTD = 2, NUM_DAEMONS = 3 };

  VtMachine();
  ~VtMachine() override;

  const char* type_name() const override { return "VtMachine"; }

  // Outbound queues. Each takes the transaction over (see MachineQueue::enqueue) and
  // answers 1 when it is queued, 0 when refused (the transaction has then been released).
  // A stream queue is made on first use, to the machine's address (its name when it has
  // none) and the daemon's port; without a port the transaction is refused.
  int queueStreamMaster(OutboundTransAction* tx);
  int queueSchedd(OutboundTransAction* tx);
  int queueStartd(OutboundTransAction* tx);
  // Runs the transaction inside this process on the queue's delivery thread.
  int queueLocal(OutboundTransAction* tx);
  // The queue to a daemon, made on first use; null without a port.
  MachineQueue* queueFor(Daemon d);
  MachineQueue* localQueue();
  // Sends later connections of the existing stream queues to the current address and
  // ports (after a reconfiguration).
  void refreshDestinations();

  // Ports of the daemons, process-wide, from the configuration. The master's is 9616
  // until the configuration says otherwise; the others are 0 (not known).
  static void setDaemonPort(Daemon d, int port);
  static int daemonPort(Daemon d);

  // Connection and transaction counts of this machine.
  TransActionCounter& transactionCounter() { return _counter; }

  // The startd's state text ("Idle", "Running", "Busy", "Down", "Drain", ...); "Down"
  // until the startd reports. The setters mark the field changed when the value differs.
  const string& startd_state() const { return _startd_state; }
  void set_startd_state(const string& s);
  int32_t startd_running() const { return _startd_running; }
  void set_startd_running(int32_t n);

  // 0: the machine's schedd is available; any other value: not available.
  int32_t schedd_state() const { return _schedd_state; }
  void set_schedd_state(int32_t s) { _schedd_state = s; }
  // Nonzero: updates from the machine's schedd are discarded.
  int32_t fenced() const { return _fenced; }
  void set_fenced(int32_t f) { _fenced = f; }

  // Heartbeat status; both traced under D_CONFIG.
  HeartbeatStatus_t machineHeartbeatStatusValue();
  void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);

  // Changed-field bits: bit (code - VT_MACHINE_FIRST_FIELD - 1) of each field a setter
  // changed.
  int fieldChanged(int32_t code) const;
  void clearChangedFields() { _changed.clear_all(); }

 protected:
  void markChanged(int32_t code);

 private:
  int enqueueTo(MachineQueue* q, OutboundTransAction* tx);
  string destinationHost() const;

  TransActionCounter _counter;
  Mutex _queues_lock;   // guards the creation of the queues
  MachineQueue* _queues[NUM_DAEMONS] VT_GUARDED_BY(_queues_lock) = {nullptr, nullptr, nullptr};
  MachineQueue* _local_queue VT_GUARDED_BY(_queues_lock) = nullptr;

  string _startd_state{"Down"};
  int32_t _startd_running = 0;
  int32_t _schedd_state = 0;
  int32_t _fenced = 0;
  HeartbeatStatus_t _heartbeat = HB_UNKNOWN;
  BitVector _changed{VT_MACHINE_LAST_FIELD - VT_MACHINE_FIRST_FIELD};
};
