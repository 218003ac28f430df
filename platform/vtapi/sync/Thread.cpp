/*
 * Starts threads over pthreads, passes one run-control token between them and moves signal
 * handling out of signal context. A start goes through the origin object's create, which hands a
 * heap-allocated start record to the new thread; that thread sets its thread-local self, takes the
 * token if asked, runs the entry and frees its own records. The token is a flag under a mutex,
 * mirrored in a thread-local so that a thread can tell cheaply whether it is the holder. Signals
 * travel as single bytes through a pipe to a detached delivery thread.
 */
#include "sync/Thread.h"

#include <cxxabi.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log/Printer.h"
#include "sync/LockRank.h"

namespace {

thread_local Thread* tl_self = nullptr;
// True while this thread holds the token. Only the thread itself reads or writes it, so the early
// checks need no mutex.
thread_local bool tl_control = false;

std::mutex g_control_mutex;
std::condition_variable g_control_cv;
bool g_control_taken = false;

std::atomic<int> g_active{0};
std::atomic<int> g_next_number{0};

// Only a target for the virtual calls: it keeps number -1, is not counted as active, and is not
// returned as any thread's own object unless adopted.
Thread g_origin;

// Signals handled through register_signal_handler: the signal-context handler writes the
// signal's number into a pipe; the delivery thread reads it and runs the handler.
std::atomic<void (*)(int)> g_signal_handlers[NSIG];
std::mutex g_signal_setup_mutex;
int g_signal_pipe[2] = {-1, -1};

void note_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t rc = write(g_signal_pipe[1], &b, 1);   // a full pipe already holds a wake-up
  (void)rc;
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

void* signal_delivery_main(void*) {
  sigset_t all;
  sigfillset(&all);
  // With everything blocked here, the kernel delivers signals to other threads, and a running
  // handler is not interrupted by one.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    void (*handler)(int) = b < NSIG ? g_signal_handlers[b].load() : nullptr;
    if (!handler) continue;
    try {
      handler(b);
    } catch (...) {
      dprintfx(D_ALWAYS, "%s: the handler of signal %d ended by an exception.\n",
               dprintf_command(), static_cast<int>(b));
    }
  }
  return nullptr;
}

// Creates the pipe and starts the delivery thread, once. Under g_signal_setup_mutex.
bool start_signal_delivery() {
  if (g_signal_pipe[0] >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only the write end is non-blocking: the signal handler must never stall the thread it
  // interrupted, while the delivery thread should sleep in read.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe[0] = fds[0];
  g_signal_pipe[1] = fds[1];
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &a, &signal_delivery_main, nullptr);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    // Back to -1, so that the next registration tries the setup again.
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    return false;
  }
  return true;
}

}  // namespace

Thread* Thread::origin_thread = &g_origin;
ThreadAttrs Thread::default_attrs;

// What a new thread needs to run its entry.
struct ThreadStart {
  Thread* self;
  Thread::Entry1 entry1;
  Thread::Entry2 entry2;
  void* arg1;
  void* arg2;
  int flag;

  // Gives up the token and frees the thread's records; deletes this.
  void finish() {
    // The order matters: tl_self is cleared before the object goes, so no lookup finds a dangling
    // pointer, and the active count drops only after the delete.
    Thread::loseControl();
    tl_self = nullptr;
    delete self;
    g_active.fetch_sub(1);
    delete this;
  }

  static void* main(void* p) {
    ThreadStart* s = static_cast<ThreadStart*>(p);
    tl_self = s->self;
    // Taken on the new thread, so the starter never waits for the token here, even when it holds
    // it itself.
    if (s->flag) Thread::gainControl();
    try {
      if (s->entry1)
        s->entry1(s->arg1);
      else
        s->entry2(s->arg1, s->arg2);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds through here; it must go on.
      s->finish();
      // Line order aside, finish must run before the rethrow, because the call after the try block
      // is then not reached.
      throw;
    } catch (...) {
      dprintfx(D_ALWAYS, "%s: thread %s ended by an exception.\n", dprintf_command(),
               s->self->name());
    }
    s->finish();
    return nullptr;
  }
};

namespace {

// Takes over s and s->self: the new thread frees them when it ends, or this function does when
// pthread_create fails.
int create_thread(ThreadAttrs& attrs, ThreadStart* s) {
  s->self->set_peer(nullptr);
  pthread_attr_t a;
  pthread_attr_init(&a);
  if (attrs.stacksize > 0) pthread_attr_setstacksize(&a, attrs.stacksize);
  pthread_attr_setdetachstate(&a, attrs.detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  // Counted before the thread exists, since a short entry could end and count itself out before
  // pthread_create returns.
  g_active.fetch_add(1);
  pthread_t th;
  int rc = pthread_create(&th, &a, &ThreadStart::main, s);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    g_active.fetch_sub(1);
    delete s->self;
    delete s;
    return -rc;
  }
  return 0;
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() = default;

int Thread::create(ThreadAttrs& attrs, Entry1 entry, void* arg, int flag, const char* name) {
  Thread* t = new Thread();
  t->_number = g_next_number.fetch_add(1);
  // Copies at most 63 characters; the zeroed last byte of the 64 ends a longer name.
  if (name) strncpy(t->_name, name, sizeof t->_name - 1);
  // Copied out first, because the new thread may already have deleted t when create_thread
  // returns. A failed start uses up its number as well.
  int number = t->_number;
  int rc = create_thread(attrs, new ThreadStart{t, entry, nullptr, arg, nullptr, flag});
  return rc < 0 ? rc : number;
}

int Thread::create(ThreadAttrs& attrs, Entry2 entry, void* arg1, void* arg2, int flag,
                   const char* name) {
  Thread* t = new Thread();
  t->_number = g_next_number.fetch_add(1);
  if (name) strncpy(t->_name, name, sizeof t->_name - 1);
  int number = t->_number;
  int rc = create_thread(attrs, new ThreadStart{t, nullptr, entry, arg1, arg2, flag});
  return rc < 0 ? rc : number;
}

Thread* Thread::get_current() { return tl_self; }

Thread* Thread::current() { return origin_thread ? origin_thread->get_current() : nullptr; }

void Thread::adopt(Thread* t) { tl_self = t; }

static int report_start(int rc, const char* signature) {
  // A result of -99 is passed on without a log line; other negative results are negated back to an
  // errno value for the reason text.
  if (rc < 0 && rc != -99) {
    char buf[128];
    const char* reason = strerror_r(-rc, buf, sizeof buf);
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             signature, Thread::active_thread_count(), reason);
  } else if (rc >= 0 && Printer::defPrinter() && Printer::enabled(D_THREAD)) {
    dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", signature,
             Thread::active_thread_count());
  }
  return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag, char* name) {
  Thread* origin = origin_thread ? origin_thread : &g_origin;
  int rc = origin->create(attrs, entry, arg, flag, name);
  return report_start(rc, "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                  int flag, char* name) {
  Thread* origin = origin_thread ? origin_thread : &g_origin;
  int rc = origin->create(attrs, entry, arg1, arg2, flag, name);
  return report_start(
      rc, "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)");
}

int Thread::gainControl() {
  if (tl_control) return 0;
  // Checked before waiting, so the order is tested even when the token happens to be free.
  lock_order::gaining_control();
  return regainControl();
}

int Thread::regainControl() {
  if (tl_control) return 0;
  std::unique_lock<std::mutex> g(g_control_mutex);
  // The condition is tested again after each wake-up, as another thread may have taken the token
  // first.
  g_control_cv.wait(g, [] { return !g_control_taken; });
  g_control_taken = true;
  tl_control = true;
  return 1;
}

// The result tells a caller that is about to block whether it has a token to take back afterwards.
int Thread::loseControl() {
  if (!tl_control) return 0;
  {
    std::lock_guard<std::mutex> g(g_control_mutex);
    g_control_taken = false;
    tl_control = false;
  }
  g_control_cv.notify_one();
  return 1;
}

int Thread::holdsControl() { return tl_control ? 1 : 0; }

int Thread::active_thread_count() { return g_active.load(); }

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
  if (sig <= 0 || sig >= NSIG || !handler || sig == SIGKILL || sig == SIGSTOP) return -1;
  std::lock_guard<std::mutex> g(g_signal_setup_mutex);
  if (!start_signal_delivery()) {
    dprintfx(D_ALWAYS, "%s: cannot start the signal delivery thread: %s.\n", dprintf_command(),
             strerror(errno));
    return -1;
  }
  // Stored before sigaction, so the first signal to arrive already finds its handler.
  g_signal_handlers[sig].store(handler);
  struct sigaction sa {};
  sa.sa_handler = &note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // For SIGCHLD, children that merely stop raise no signal.
  if (sig == SIGCHLD) sa.sa_flags |= SA_NOCLDSTOP;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}
