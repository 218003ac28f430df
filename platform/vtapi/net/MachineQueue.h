// MachineQueue: outbound transactions waiting for one daemon of one machine, and the
// delivery thread that sends them in order. A failed attempt is retried a bounded number
// of times (and only while the transaction's reInit agrees), then the transaction is
// dropped. The queue owns every transaction it accepted until it has finished with it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/string.h"
#include "sync/Mutex.h"
#include "sync/Thread.h"
#include "util/UiList.h"

class Machine;
class OutboundTransAction;
class TransActionCounter;
class VtStream;

class MachineQueue {
 public:
  static constexpr int DEFAULT_MAX_ATTEMPTS = 5;
  static constexpr int DEFAULT_RETRY_DELAY_MS = 1000;
  // How long a connection is kept open, with nothing to send, for the next transaction.
  static constexpr int DEFAULT_KEEP_IDLE_MS = 2000;

  // label names the queue in messages; counter (may be null) is the machine's transaction
  // counter, on which connections and outbound transactions are counted.
  MachineQueue(const char* label, TransActionCounter* counter);
  // Stops the queue: waiting transactions are dropped, a running delivery is finished.
  virtual ~MachineQueue();
  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // Takes the transaction over for delivery to machine (its delivery thread runs with that
  // machine as its peer). 1: queued. 0: refused (the queue is stopped or cannot start its
  // thread); the transaction has then been released before the return, which destroys it
  // when nobody else holds it.
  int enqueue(OutboundTransAction* tx, Machine* machine);

  // Attempts per transaction (at least 1) and the pause after a failed attempt.
  void setRetry(int max_attempts, int delay_ms);
  // How long the delivery thread keeps its connection open once nothing is queued (0:
  // closed at once). A peer's listener serves every transaction of the connection under the
  // credential it opened with, and closes it itself after its own idle time.
  void setKeepIdle(int ms);
  // Transactions waiting or being delivered.
  int length();
  // Drops every transaction that is waiting; one being delivered is finished.
  void purge();
  // Refuses new transactions, drops the waiting ones and waits for the delivery thread.
  void stop();
  // Waits until nothing is waiting or being delivered: 1, or 0 when timeout_ms passed.
  int drain(int timeout_ms);

  const char* label() const { return _label.c_str(); }

 protected:
  // A connected stream for one or more deliveries; null (reason in err) when the daemon
  // cannot be reached. Called without the queue's lock.
  virtual VtStream* openStream(string& err) = 0;
  // 0 for a queue that runs its transactions inside this process without a stream.
  virtual int needsStream() { return 1; }
  // Whether a connection kept from earlier transactions may carry the next one: not when
  // the peer has closed it or sent something nobody asked for. A stream it refuses is
  // closed and a new one opened, without counting as an attempt.
  virtual int reusable(VtStream* stream);
  // Stops the delivery thread; a subclass destructor calls it before its own state goes.
  void stopDelivery();

 private:
  struct Entry {
    OutboundTransAction* tx;
    Machine* machine;
    int attempts;
  };
  enum Outcome { SENT, RETRY, DROPPED };

  static void* thread_main(void* self);
  void run();
  Outcome attempt(Entry* e, VtStream*& stream);
  Outcome failedAttempt(Entry* e, const char* why);
  static void finish(Entry* e, bool delivered);
  void count(int kind);

  string _label;
  TransActionCounter* _counter;
  Mutex _lock;
  std::condition_variable_any _cond;
  UiList<Entry> _entries VT_GUARDED_BY(_lock);
  Entry* _current VT_GUARDED_BY(_lock) = nullptr;
  int _max_attempts = DEFAULT_MAX_ATTEMPTS;
  int _retry_delay_ms = DEFAULT_RETRY_DELAY_MS;
  int _keep_idle_ms VT_GUARDED_BY(_lock) = DEFAULT_KEEP_IDLE_MS;
  bool _stopping VT_GUARDED_BY(_lock) = false;
  bool _running VT_GUARDED_BY(_lock) = false;   // a delivery thread is working
  bool _joinable = false;     // a thread was started and not yet joined
  pthread_t _thread{};
};

// Delivers over TCP to host:port; one connection serves a run of queued transactions and
// opens with this process's MUNGE credential.
class StreamMachineQueue : public MachineQueue {
 public:
  static constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 10000;
  static constexpr int DEFAULT_IO_TIMEOUT_S = 60;

  StreamMachineQueue(const char* label, const char* host, int port, TransActionCounter* counter);
  ~StreamMachineQueue() override;

  // Where later connections go (a reconfiguration may change it); a kept connection to
  // another destination is closed before the next transaction.
  void setDestination(const char* host, int port);
  void setTimeouts(int connect_ms, int io_seconds);

 protected:
  VtStream* openStream(string& err) override;
  // Also refuses a connection to an earlier destination.
  int reusable(VtStream* stream) override;

 private:
  Mutex _dest_lock;
  string _host VT_GUARDED_BY(_dest_lock);
  int _port VT_GUARDED_BY(_dest_lock);
  // Raised by setDestination; a stream opened under another value goes elsewhere.
  int _dest_generation VT_GUARDED_BY(_dest_lock) = 0;
  int _stream_generation = 0;   // of the last stream opened (delivery thread only)
  int _connect_ms = DEFAULT_CONNECT_TIMEOUT_MS;
  int _io_seconds = DEFAULT_IO_TIMEOUT_S;
};

// Runs its transactions inside this process, in order, on the delivery thread.
class LocalMachineQueue : public MachineQueue {
 public:
  LocalMachineQueue(const char* label, TransActionCounter* counter);
  ~LocalMachineQueue() override;

 protected:
  VtStream* openStream(string& err) override;
  int needsStream() override { return 0; }
};
