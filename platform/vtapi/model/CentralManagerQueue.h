// CentralManagerQueue: a daemon's outbound queue to the first central manager of the
// configuration, on its stream or its collector port. The destination is looked up at each
// enqueue, so a reconfiguration that moves the central manager moves the queue with it.
#pragma once

#include <string>

#include "sync/Mutex.h"
#include "sync/ThreadSafety.h"

class OutboundTransAction;
class StreamMachineQueue;

class CentralManagerQueue {
 public:
  enum Port { NEGOTIATOR_STREAM, COLLECTOR_STREAM };

  CentralManagerQueue(const char* label, Port port) : _label(label), _port_kind(port) {}
  ~CentralManagerQueue();
  CentralManagerQueue(const CentralManagerQueue&) = delete;
  CentralManagerQueue& operator=(const CentralManagerQueue&) = delete;

  // Queues tx (which may have no reference yet) to the central manager: 1 queued; 0 when no
  // central manager is configured or the queue refuses it, the transaction then purged and
  // released. The caller holds the configuration lock for read.
  int enqueue(OutboundTransAction* tx, const char* who);
  // Waits until nothing is waiting or being delivered: 1, or 0 when timeout_ms passed.
  int drain(int timeout_ms);
  // The central manager this process has learnt (after a take-over by an alternate): the
  // queues go there while it is a candidate of the configuration, else to the first
  // candidate. Empty: the first candidate.
  static void setCentralManager(const std::string& name);
  static std::string centralManager();
  // Stops and deletes the queue (its undelivered transactions are released); a later
  // enqueue makes a new one.
  void stop();

 private:
  const char* _label;
  Port _port_kind;
  Mutex _lock;
  StreamMachineQueue* _queue VT_GUARDED_BY(_lock) = nullptr;
};
