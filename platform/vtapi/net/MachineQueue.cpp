/*
 * Delivers queued transactions one at a time, in order, on a thread that enqueue() starts when
 * none is running and that ends once the list is empty. For each entry run() calls attempt(),
 * which opens or reuses a connection and executes the transaction; failedAttempt() then chooses
 * between a retry and a drop, and finish() gives up the queue's reference. The list, the flags and
 * _current are guarded by _lock, which is released during attempts and transaction callbacks.
 * Derived queues supply openStream() and must stop delivery in their own destructors.
 */
#include "net/MachineQueue.h"

#include <cxxabi.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "log/Printer.h"
#include "net/OutboundTransAction.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransActionCounter.h"
#include "core/VtStream.h"
#include "sync/Clock.h"
#include "sync/Thread.h"

MachineQueue::MachineQueue(const char* label, TransActionCounter* counter)
    : _label(label ? label : "MachineQueue"), _counter(counter) {}

// This comes too late for a derived queue, whose members and openStream() are already gone here. A
// repeated stop is harmless, since _joinable lets just one call join the thread.
MachineQueue::~MachineQueue() { stopDelivery(); }

void MachineQueue::count(int kind) {
  if (_counter) _counter->incrData(static_cast<TransActionCounter::countType>(kind));
}

int MachineQueue::enqueue(OutboundTransAction* tx, Machine* machine) {
  if (!tx) return 0;
  // Taken before the entry is listed: once _lock is released, the delivery thread may finish the
  // transaction at any moment. finish() drops this reference.
  tx->get_ref("int MachineQueue::enqueue(OutboundTransAction*, Machine*)");
  tx->enqueued(this);
  Entry* e = new (std::nothrow) Entry{tx, machine, 0};
  bool queued = false;
  pthread_t old{};
  bool join_old = false;
  {
    MutexGuard g(_lock);
    if (e && !_stopping) {
      try {
        _entries.insert_last(e);
        queued = true;
      } catch (const std::bad_alloc&) {
      }
    }
    // A delivery thread keeping its connection open waits for this.
    if (queued && _running) _cond.notify_all();
    if (queued && !_running) {
      // The previous thread has left its loop (it does so only with an empty list); it
      // is joined before a new one starts.
      if (_joinable) {
        old = _thread;
        join_old = true;
        _joinable = false;
      }
      // Joining under _lock cannot deadlock, because the old thread does not take _lock again
      // after it has cleared _running and unlocked.
      if (join_old) pthread_join(old, nullptr);
      // The new thread blocks at the lock in run() until this block ends, so it finds _running and
      // _joinable already set.
      if (pthread_create(&_thread, nullptr, &MachineQueue::thread_main, this) == 0) {
        _running = true;
        _joinable = true;
      } else {
        _entries.delete_elem(e);
        queued = false;
        dprintfx(D_ALWAYS, "%s: %s cannot start its delivery thread.\n", dprintf_command(),
                 _label.c_str());
      }
    }
  }
  if (!queued) {
    dprintfx(D_ALWAYS, "%s: %s refused transaction %d.\n", dprintf_command(), _label.c_str(),
             tx->code());
    delete e;
    // A refusal undoes enqueued() and the reference. The log line comes first because rel_ref()
    // may drop the last reference.
    tx->dequeued();
    tx->rel_ref("int MachineQueue::enqueue(OutboundTransAction*, Machine*)");
    return 0;
  }
  return 1;
}

void MachineQueue::setRetry(int max_attempts, int delay_ms) {
  MutexGuard g(_lock);
  _max_attempts = max_attempts < 1 ? 1 : max_attempts;
  _retry_delay_ms = delay_ms < 0 ? 0 : delay_ms;
}

// With 0 the connection is closed as soon as the list is empty.
void MachineQueue::setKeepIdle(int ms) {
  MutexGuard g(_lock);
  _keep_idle_ms = ms < 0 ? 0 : ms;
}

// A poll with no waiting time: only "nothing to report" makes the connection reusable, so a poll
// error also leads to a new one.
int MachineQueue::reusable(VtStream* stream) {
  int fd = stream ? stream->get_fd() : -1;
  if (fd < 0) return 0;
  struct pollfd p = {fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  // Readable between transactions: closed by the peer (end of file) or out of step.
  return n == 0 ? 1 : 0;
}

// The entry being attempted is counted too, as it stays listed until it is finished.
int MachineQueue::length() {
  MutexGuard g(_lock);
  return _entries.count;
}

// Called without _lock, so the transaction's callbacks do not run under it. The transaction may be
// gone after rel_ref().
void MachineQueue::finish(Entry* e, bool delivered) {
  OutboundTransAction* tx = e->tx;
  e->tx = nullptr;
  if (!delivered) tx->purge();
  tx->dequeued();
  tx->rel_ref("void MachineQueue::finish(Entry*, bool)");
}

void MachineQueue::purge() {
  UiList<Entry> dropped;
  {
    MutexGuard g(_lock);
    UiList<Entry>::cursor_t cur = nullptr;
    while (Entry* e = _entries.next(cur)) {
      // The delivery thread is using this entry without the lock and will finish it itself.
      if (e == _current) continue;
      _entries.delete_next(cur);
      dropped.insert_last(e);
    }
  }
  while (Entry* e = dropped.delete_first()) {
    dprintfx(D_ALWAYS, "%s: %s purged transaction %d.\n", dprintf_command(), _label.c_str(),
             e->tx->code());
    count(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
    count(TransActionCounter::FAILED_OUT_TRANSACTIONS);
    finish(e, false);
    delete e;
  }
}

void MachineQueue::stop() {
  {
    MutexGuard g(_lock);
    // Set before the purge so that enqueue() refuses new entries and a failing attempt is not
    // retried. The join below then waits for at most the attempt in progress and its cleanup.
    _stopping = true;
    _cond.notify_all();
  }
  purge();
  pthread_t t{};
  bool join = false;
  {
    MutexGuard g(_lock);
    if (_joinable) {
      t = _thread;
      join = true;
      _joinable = false;
    }
  }
  if (join) pthread_join(t, nullptr);
}

void MachineQueue::stopDelivery() { stop(); }

int MachineQueue::drain(int timeout_ms) {
  int64_t start = monotonic_ms();
  MutexGuard g(_lock);
  while (_entries.count > 0) {
    // Each finished entry wakes this wait, so the time left is worked out anew every round.
    int64_t spent = monotonic_ms() - start;
    if (spent >= timeout_ms) return 0;
    Thread::timed_wait(_cond, _lock, static_cast<int>(timeout_ms - spent));
  }
  return 1;
}

void* MachineQueue::thread_main(void* self) {
  static_cast<MachineQueue*>(self)->run();
  return nullptr;
}

// With a limit of 3, failures 1 and 2 ask reInit(), which may still refuse, and failure 3 drops
// the transaction without asking. The counters are raised only on a drop, so a transaction counts
// once however many attempts it took.
MachineQueue::Outcome MachineQueue::failedAttempt(Entry* e, const char* why) {
  ++e->attempts;
  int again = 0;
  int max_attempts;
  {
    MutexGuard g(_lock);
    max_attempts = _max_attempts;
    // Makes the test below fail, so nothing is retried while the queue stops.
    if (_stopping) max_attempts = e->attempts;
  }
  if (e->attempts < max_attempts) {
    try {
      again = e->tx->reInit(e->attempts);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds as this exception in glibc, and swallowing it would abort the
      // process.
      throw;
    } catch (...) {
      again = 0;
    }
  }
  if (again) {
    dprintfx(D_STREAM, "%s: %s: attempt %d of transaction %d failed (%s); retrying.\n",
             dprintf_command(), _label.c_str(), e->attempts, e->tx->code(), why);
    e->tx->requeue();
    return RETRY;
  }
  dprintfx(D_ALWAYS, "%s: %s: transaction %d dropped after %d attempts (%s).\n",
           dprintf_command(), _label.c_str(), e->tx->code(), e->attempts, why);
  bool stopping;
  {
    MutexGuard g(_lock);
    stopping = _stopping;
  }
  if (!stopping) {
    try {
      e->tx->dropped();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  count(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
  count(TransActionCounter::FAILED_OUT_TRANSACTIONS);
  return DROPPED;
}

// The stream is passed by reference so that a good connection outlives the entry and serves the
// next one. After a failure it is null.
MachineQueue::Outcome MachineQueue::attempt(Entry* e, VtStream*& stream) {
  if (stream && !reusable(stream)) {
    dprintfx(D_STREAM, "%s: %s: the connection kept open was closed by the peer; a new one "
             "is opened.\n", dprintf_command(), _label.c_str());
    delete stream;
    stream = nullptr;
  }
  // A queue that needs no stream executes its transactions with a null one.
  if (needsStream() && !stream) {
    string err;
    count(TransActionCounter::TOTAL_CONNECTIONS);
    try {
      stream = openStream(err);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      stream = nullptr;
      err = "exception while connecting";
    }
    if (!stream) {
      count(TransActionCounter::FAILED_CONNECTIONS);
      return failedAttempt(e, err.c_str());
    }
  }
  int ok = 0;
  try {
    e->tx->start();
    ok = e->tx->executeCommand(stream);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ok = 0;
  }
  Thread::loseControl();
  if (ok) {
    count(TransActionCounter::TOTAL_OUT_TRANSACTIONS);
    return SENT;
  }
  // The connection's state is unknown after a failure: the next attempt opens a new one.
  delete stream;
  stream = nullptr;
  return failedAttempt(e, "transaction failed");
}

void MachineQueue::run() {
  Thread self;
  Thread::adopt(&self);
  VtStream* stream = nullptr;
  _lock.lock();
  for (;;) {
    if (_entries.count == 0) break;
    Entry* e = _entries.head->element;
    // Set before the lock is released, so that purge() leaves this entry alone.
    _current = e;
    _lock.unlock();
    self.set_peer(e->machine);
    Outcome o = attempt(e, stream);
    self.set_peer(nullptr);
    if (o != RETRY) finish(e, o == SENT);   // still listed: drain() waits for this
    _lock.lock();
    _current = nullptr;
    if (o == RETRY) {
      // The token was given up after the attempt: a plain wait.
      int delay = e->tx->retryDelayMs(e->attempts, _retry_delay_ms);
      if (!_stopping) _cond.wait_for(_lock, std::chrono::milliseconds(delay < 0 ? 0 : delay));
      // The entry must not be touched after the wait: _current is null by then, so purge() may
      // have deleted it. The loop takes the head afresh, which is the same entry if it is still
      // listed.
      continue;
    }
    _entries.delete_elem(e);
    delete e;
    _cond.notify_all();
    if (_entries.count == 0 && stream) {
      // Nothing more to send: the connection waits a while for the next transaction, so
      // that a stream of them does not cost a connection (and a port) each.
      int64_t until = monotonic_ms() + _keep_idle_ms;
      // _running stays set during this wait, so enqueue() wakes this thread instead of starting
      // another.
      while (_entries.count == 0 && !_stopping) {
        int64_t left = until - monotonic_ms();
        if (left <= 0) break;
        _cond.wait_for(_lock, std::chrono::milliseconds(left));
      }
    }
    if (_entries.count == 0 && stream) {
      // Closing happens without the lock. An entry may arrive meanwhile, so the loop checks the
      // count again before it ends.
      _lock.unlock();
      delete stream;
      stream = nullptr;
      _lock.lock();
    }
  }
  // Cleared under the same hold of _lock that saw the empty list, so an entry is either seen by
  // this thread or makes enqueue() start a new one.
  _running = false;
  _cond.notify_all();
  _lock.unlock();
  delete stream;
  // The Thread object lives on this stack and must be given up before it goes.
  Thread::adopt(nullptr);
}

StreamMachineQueue::StreamMachineQueue(const char* label, const char* host, int port,
                                       TransActionCounter* counter)
    : MachineQueue(label, counter), _host(host), _port(port) {}

StreamMachineQueue::~StreamMachineQueue() { stopDelivery(); }

void StreamMachineQueue::setDestination(const char* host, int port) {
  MutexGuard g(_dest_lock);
  if (_host == host && _port == port) return;   // callers name it again with each transaction
  _host = host;
  _port = port;
  // Raised only on a real change, so that naming the same destination again does not cost a new
  // connection.
  ++_dest_generation;
}

int StreamMachineQueue::reusable(VtStream* stream) {
  {
    MutexGuard g(_dest_lock);
    // If the destination changed after the connection was opened, attempt() closes it and connects
    // to the new one.
    if (_dest_generation != _stream_generation) return 0;
  }
  return MachineQueue::reusable(stream);
}

void StreamMachineQueue::setTimeouts(int connect_ms, int io_seconds) {
  MutexGuard g(_dest_lock);
  _connect_ms = connect_ms;
  _io_seconds = io_seconds;
}

VtStream* StreamMachineQueue::openStream(string& err) {
  string host;
  int port, connect_ms, io_seconds;
  {
    MutexGuard g(_dest_lock);
    host = _host;
    port = _port;
    connect_ms = _connect_ms;
    io_seconds = _io_seconds;
    // Noted under the same lock as the copied host and port: a change made while connecting then
    // marks this connection as outdated.
    _stream_generation = _dest_generation;
  }
  // Every connection opens with this process's credential, made before the connection.
  std::string opening, cerr;
  if (PeerCredential::makeOpening(opening, cerr) < 0) {
    dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), cerr.c_str());
    err = cerr.c_str();
    return nullptr;
  }
  int fd = Socket::connectInet(host.c_str(), port, connect_ms, err);
  if (fd < 0) return nullptr;
  // Set before writeOpening() so that the limit covers that write as well.
  Socket::setTimeout(fd, io_seconds);
  if (PeerCredential::writeOpening(fd, opening, cerr) < 0) {
    err = cerr.c_str();
    ::close(fd);
    return nullptr;
  }
  VtStream* s = new (std::nothrow) VtStream(fd, true);
  if (!s) {
    ::close(fd);
    err = "out of memory";
  }
  return s;
}

LocalMachineQueue::LocalMachineQueue(const char* label, TransActionCounter* counter)
    : MachineQueue(label, counter) {}

LocalMachineQueue::~LocalMachineQueue() { stopDelivery(); }

// attempt() takes null as a failed connection unless needsStream() is false.
VtStream* LocalMachineQueue::openStream(string&) { return nullptr; }
