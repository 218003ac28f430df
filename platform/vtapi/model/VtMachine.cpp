#include "model/VtMachine.h"

#include <atomic>

#include "log/Printer.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"

namespace {

std::atomic<int> daemon_ports[VtMachine::NUM_DAEMONS] = {{9616}, {0}, {0}};

const char* const queue_labels[VtMachine::NUM_DAEMONS] = {"master queue", "schedd queue",
                                                          "startd queue"};

}  // namespace

VtMachine::VtMachine() = default;

VtMachine::~VtMachine() {
  // Each queue finishes a running delivery and drops what still waits.
  for (MachineQueue*& q : _queues) {
    delete q;
    q = nullptr;
  }
  delete _local_queue;
  _local_queue = nullptr;
  set_runpolicy(nullptr);
}

void VtMachine::set_runpolicy(VtRunpolicy* p) {
  if (p == _runpolicy) return;
  if (p) p->get_ref("void VtMachine::set_runpolicy(VtRunpolicy*)");
  VtRunpolicy* old = _runpolicy;
  _runpolicy = p;
  if (old) old->rel_ref("void VtMachine::set_runpolicy(VtRunpolicy*)");
}

void VtMachine::setDaemonPort(Daemon d, int port) {
  if (d >= 0 && d < NUM_DAEMONS) daemon_ports[d].store(port > 0 ? port : 0);
}

int VtMachine::daemonPort(Daemon d) {
  return d >= 0 && d < NUM_DAEMONS ? daemon_ports[d].load() : 0;
}

string VtMachine::destinationHost() const { return address().empty() ? name() : address(); }

MachineQueue* VtMachine::queueFor(Daemon d) {
  if (d < 0 || d >= NUM_DAEMONS) return nullptr;
  MutexGuard g(_queues_lock);
  if (!_queues[d]) {
    int port = daemonPort(d);
    if (port <= 0) return nullptr;
    string host = destinationHost();
    _queues[d] = new StreamMachineQueue(queue_labels[d], host.c_str(), port, &_counter);
  }
  return _queues[d];
}

MachineQueue* VtMachine::localQueue() {
  MutexGuard g(_queues_lock);
  if (!_local_queue) _local_queue = new LocalMachineQueue("local queue", &_counter);
  return _local_queue;
}

void VtMachine::refreshDestinations() {
  MutexGuard g(_queues_lock);
  string host = destinationHost();
  for (int d = 0; d < NUM_DAEMONS; ++d) {
    if (!_queues[d]) continue;
    int port = daemonPort(static_cast<Daemon>(d));
    if (port > 0) static_cast<StreamMachineQueue*>(_queues[d])->setDestination(host.c_str(), port);
  }
}

int VtMachine::enqueueTo(MachineQueue* q, OutboundTransAction* tx) {
  static const char* const who = "int VtMachine::enqueueTo(MachineQueue*, OutboundTransAction*)";
  if (!tx) return 0;
  if (q) return q->enqueue(tx, this);
  dprintfx(D_ALWAYS, "%s: No port is known to reach a daemon of %s; transaction %d dropped.\n",
           dprintf_command(), name().c_str(), tx->code());
  // Refused like a stopped queue refuses: the caller's transaction is released.
  tx->get_ref(who);
  tx->rel_ref(who);
  return 0;
}

int VtMachine::queueStreamMaster(OutboundTransAction* tx) { return enqueueTo(queueFor(MASTER), tx); }

int VtMachine::queueSchedd(OutboundTransAction* tx) { return enqueueTo(queueFor(SCHEDD), tx); }

int VtMachine::queueStartd(OutboundTransAction* tx) { return enqueueTo(queueFor(STARTD), tx); }

int VtMachine::queueLocal(OutboundTransAction* tx) { return enqueueTo(localQueue(), tx); }

void VtMachine::markChanged(int32_t code) {
  int bit = code - VT_MACHINE_FIRST_FIELD - 1;
  if (bit >= 0 && bit < _changed.size()) _changed.set(bit);
}

int VtMachine::fieldChanged(int32_t code) const {
  int bit = code - VT_MACHINE_FIRST_FIELD - 1;
  return bit >= 0 && bit < _changed.size() ? _changed.test(bit) : 0;
}

void VtMachine::set_startd_state(const string& s) {
  if (_startd_state == s) return;
  _startd_state = s;
  markChanged(VT_MACHINE_STARTD_STATE);
}

void VtMachine::set_startd_running(int32_t n) {
  if (_startd_running == n) return;
  _startd_running = n;
  markChanged(VT_MACHINE_STARTD_RUNNING);
}

HeartbeatStatus_t VtMachine::machineHeartbeatStatusValue() {
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_CONFIG, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__,
             name().c_str(), static_cast<int>(_heartbeat));
  return _heartbeat;
}

void VtMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
  _heartbeat = status;
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_CONFIG, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__,
             name().c_str(), static_cast<int>(status));
}
