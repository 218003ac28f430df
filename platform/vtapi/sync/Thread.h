// Threads over pthreads, the calling thread's own Thread object and the process-wide
// run-control token.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "sync/ThreadSafety.h"

class Machine;

struct ThreadAttrs {
  size_t stacksize = 0;   // 0: the system's default
  int detached = 1;
};

class Thread {
 public:
  typedef void (*Entry1)(void*);
  typedef void (*Entry2)(void*, void*);

  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The process's first Thread object, through which threads are created and the calling
  // thread's own object is found.
  static Thread* origin_thread;
  static ThreadAttrs default_attrs;

  // Start a thread running entry(arg) (or entry(arg1, arg2)). A nonzero flag makes the
  // new thread hold the run-control token while its entry runs. The result is the new
  // thread's number (>= 0) or a negative error (-errno); failures are logged.
  static int start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag, char* name);
  static int start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                   int flag, char* name);
  static int start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag,
                   const char* name) {
    return start(attrs, entry, arg, flag, const_cast<char*>(name));
  }
  static int start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                   int flag, const char* name) {
    return start(attrs, entry, arg1, arg2, flag, const_cast<char*>(name));
  }

  // The thread-creation operations behind start; the result as for start, without logging.
  virtual int create(ThreadAttrs& attrs, Entry1 entry, void* arg, int flag, const char* name);
  virtual int create(ThreadAttrs& attrs, Entry2 entry, void* arg1, void* arg2, int flag,
                     const char* name);
  // The calling thread's own Thread object, or null when it has none.
  virtual Thread* get_current();
  // Shortcut: origin_thread->get_current(), null without an origin thread.
  static Thread* current();

  // Process-wide run-control token. gainControl blocks until the calling thread holds it
  // (1 taken, 0 already held); loseControl gives it up (1 released, 0 not held). A holder
  // that blocks in a Semaphore, Event or Thread::wait gives the token up while it waits
  // and takes it back afterwards (regainControl). The token comes before "Update Queues": in
  // the sanitizer build gainControl stops a thread that holds that lock or a later one;
  // regainControl, the take-back of a token held before the wait, is not checked.
  static int gainControl();
  static int regainControl();
  static int loseControl();
  static int holdsControl();

  // Waits on cv with m (a Mutex, held by the caller) without the run-control token: given
  // up while blocked, taken back with m released, so that no thread waits for the token
  // while holding m. Waits where the caller never holds the token use cv directly.
  template <class Lock>
  static void wait(std::condition_variable_any& cv, Lock& m) VT_REQUIRES(m) {
    int had = loseControl();
    cv.wait(m);
    if (had) retake_control(m);
  }
  // As wait, at most the given time: 1 when woken, 0 on time-out.
  template <class Lock>
  static int timed_wait(std::condition_variable_any& cv, Lock& m, int milliseconds)
      VT_REQUIRES(m) {
    int had = loseControl();
    std::cv_status st = cv.wait_for(m, std::chrono::milliseconds(milliseconds));
    if (had) retake_control(m);
    return st == std::cv_status::timeout ? 0 : 1;
  }

  // Runs handler(sig) on the thread layer's signal-delivery thread, not in signal context,
  // each time sig arrives (a later registration for the same signal replaces the handler).
  // 0, or -1 when the signal cannot be handled so.
  static int register_signal_handler(int sig, void (*handler)(int));

  // Number of threads started through start that are still running.
  static int active_thread_count();

  // The peer machine of the transaction this thread runs (null: none).
  Machine* peer() const { return _peer; }
  void set_peer(Machine* m) { _peer = m; }

  int number() const { return _number; }
  const char* name() const { return _name; }

  // Gives the calling thread (one not started through start) a Thread object of its own;
  // the object stays the caller's. Pass null to detach it again.
  static void adopt(Thread* t);

 private:
  friend struct ThreadStart;
  template <class Lock>
  static void retake_control(Lock& m) VT_REQUIRES(m) {
    m.unlock();
    regainControl();
    m.lock();
  }

  Machine* _peer = nullptr;
  int _number = -1;
  char _name[64] = {0};
};
