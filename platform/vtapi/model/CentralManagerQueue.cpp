/*
 * Sends a daemon's transactions to whichever central manager the configuration and the learnt name
 * select at that moment. enqueue picks the machine, host and port, makes the stream queue on first
 * use or redirects the existing one, and hands the transaction over. The learnt name is shared by
 * the whole process under its own lock, while each object guards its queue with _lock.
 */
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

namespace {
Mutex g_current_lock;
std::string g_current VT_GUARDED_BY(g_current_lock);
}  // namespace

void CentralManagerQueue::setCentralManager(const std::string& name) {
  MutexGuard g(g_current_lock);
  g_current = name;
}

std::string CentralManagerQueue::centralManager() {
  MutexGuard g(g_current_lock);
  return g_current;
}

CentralManagerQueue::~CentralManagerQueue() { stop(); }

void CentralManagerQueue::stop() {
  MutexGuard g(_lock);
  delete _queue;
  _queue = nullptr;
}

// With no queue made yet nothing can be waiting, so the answer is 1. The lock stays held for the
// whole wait, which keeps stop from deleting the queue meanwhile.
int CentralManagerQueue::drain(int timeout_ms) {
  MutexGuard g(_lock);
  return _queue ? _queue->drain(timeout_ms) : 1;
}

int CentralManagerQueue::enqueue(OutboundTransAction* tx, const char* who) {
  // Held until the end of the call, so that purge and code() work on a live transaction.
  tx->get_ref(who);
  const StanzaTrees* trees = VtConfig::current();
  VtCluster* c = VtConfig::this_cluster;
  std::vector<std::string> cms = trees ? trees->central_manager_list() : std::vector<std::string>();
  std::string target = cms.empty() ? std::string() : cms[0];
  std::string learnt = centralManager();
  // With candidates a and b, a learnt b selects b, while a learnt c matches neither and leaves a.
  for (const std::string& cm : cms)
    if (!learnt.empty() && Machine::nameCompare(cm.c_str(), learnt.c_str()) == 0) target = cm;
  Machine* m = target.empty() || !c ? nullptr : Machine::get_machine(target.c_str());
  int rc = 0;
  if (!m) {
    dprintfx(D_ALWAYS, "%s: no central manager is configured; transaction %d is not sent.\n",
             dprintf_command(), tx->code());
  } else {
    std::string host = m->address().empty() ? m->name().c_str() : m->address().c_str();
    int port = _port_kind == NEGOTIATOR_STREAM ? c->negotiator_stream_port()
                                               : c->collector_stream_port();
    // A central manager of its own ports (one of several machines on one host).
    const char* keyword =
        _port_kind == NEGOTIATOR_STREAM ? "NEGOTIATOR_STREAM_PORT" : "COLLECTOR_STREAM_PORT";
    // Only a port written in the machine's own stanza overrides the cluster's. trees is not null
    // here, since m needs a candidate from it.
    if (VtConfig* st = trees->find(target, VT_MACHINE_STANZA); st && st->has_own_value(keyword))
      port = st->get_int(keyword);
    // One lock spans creation, redirection and enqueue, so stop cannot delete the queue between
    // them.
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
