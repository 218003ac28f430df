#include "model/CentralManagerQueue.h"

#include <vector>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Machine.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "net/TransActionCounter.h"

CentralManagerQueue::~CentralManagerQueue() { stop(); }

void CentralManagerQueue::stop() {
  MutexGuard g(_lock);
  delete _queue;
  _queue = nullptr;
}

int CentralManagerQueue::drain(int timeout_ms) {
  MutexGuard g(_lock);
  return _queue ? _queue->drain(timeout_ms) : 1;
}

int CentralManagerQueue::enqueue(OutboundTransAction* tx, const char* who) {
  tx->get_ref(who);
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* c = VtConfig::this_cluster;
  std::vector<std::string> cms = trees ? trees->central_manager_list() : std::vector<std::string>();
  Machine* m = cms.empty() || !c ? nullptr : Machine::get_machine(cms[0].c_str());
  int rc = 0;
  if (!m) {
    dprintfx(D_ALWAYS, "%s: no central manager is configured; transaction %d is not sent.\n",
             dprintf_command(), tx->code());
  } else {
    std::string host = m->address().empty() ? m->name().c_str() : m->address().c_str();
    int port = _port_kind == NEGOTIATOR_STREAM ? c->negotiator_stream_port()
                                               : c->collector_stream_port();
    MutexGuard g(_lock);
    if (!_queue)
      _queue = new StreamMachineQueue(_label, host.c_str(), port, TransActionCounter::of(m));
    else
      _queue->setDestination(host.c_str(), port);
    rc = _queue->enqueue(tx, m);
  }
  if (!rc) tx->purge();
  tx->rel_ref(who);
  if (m) m->rel_ref(who);
  return rc;
}
