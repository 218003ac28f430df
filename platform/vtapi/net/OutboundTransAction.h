// OutboundTransAction: a transaction this process sends to another daemon through a
// MachineQueue. The queue connects, runs it on the stream, and retries or drops it.
#pragma once

#include "net/TransAction.h"

class MachineQueue;

// Socket kind an outbound transaction asks for.
constexpr int VT_STREAM_SOCKET = 1;

class OutboundTransAction : public TransAction {
 public:
  OutboundTransAction(int code, int socket_type);
  ~OutboundTransAction() override;

  int enableRoute(Element*) override { return 1; }
  // The code in bits 0 to 23, the low four bits of the minor setting in bits 24 to 27 and
  // of the major setting in bits 28 to 31.
  int routeFlag() override;

  // One delivery on a connected stream (null for a queue that runs transactions inside
  // this process): writes the header, then runs the transaction. Returns the status.
  virtual int executeCommand(VtStream* stream);
  // The queue has taken the transaction (and a reference on it).
  virtual void enqueued(MachineQueue* queue) { _queue = queue; }
  // The queue is done with it, delivered or not; its reference is released next.
  virtual void dequeued() { _queue = nullptr; }
  // A failed attempt will be followed by another one.
  virtual void requeue() {}
  // An attempt begins.
  virtual void start() {}
  // The queue drops the transaction undelivered.
  virtual void purge() {}
  virtual void cancel() {}
  // After failed attempt number `attempt`: 1 asks for another attempt, 0 drops it.
  virtual int reInit(int) { return 1; }
  // The queue gives the transaction up after failed attempts (not when it stops).
  virtual void dropped() {}
  // Pause before the next attempt after failed attempt number `attempt`; the queue's
  // setting by default.
  virtual int retryDelayMs(int, int queue_delay_ms) { return queue_delay_ms; }

  int socket_type() const { return _socket_type; }
  MachineQueue* queue() const { return _queue; }
  void set_route_settings(int major, int minor) {
    _major = major;
    _minor = minor;
  }
  int route_major() const { return _major; }
  int route_minor() const { return _minor; }

 private:
  int32_t _socket_type;
  int32_t _major = 0;
  int32_t _minor = 0;
  MachineQueue* _queue = nullptr;
};
