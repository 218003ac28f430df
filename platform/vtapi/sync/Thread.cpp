#include "sync/Thread.h"

#include <cxxabi.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log/Printer.h"

namespace {

thread_local Thread* tl_self = nullptr;
thread_local bool tl_control = false;

std::mutex g_control_mutex;
std::condition_variable g_control_cv;
bool g_control_taken = false;

std::atomic<int> g_active{0};
std::atomic<int> g_next_number{0};

Thread g_origin;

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
    Thread::loseControl();
    tl_self = nullptr;
    delete self;
    g_active.fetch_sub(1);
    delete this;
  }

  static void* main(void* p) {
    ThreadStart* s = static_cast<ThreadStart*>(p);
    tl_self = s->self;
    if (s->flag) Thread::gainControl();
    try {
      if (s->entry1)
        s->entry1(s->arg1);
      else
        s->entry2(s->arg1, s->arg2);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds through here; it must go on.
      s->finish();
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

int create_thread(ThreadAttrs& attrs, ThreadStart* s) {
  s->self->set_peer(nullptr);
  pthread_attr_t a;
  pthread_attr_init(&a);
  if (attrs.stacksize > 0) pthread_attr_setstacksize(&a, attrs.stacksize);
  pthread_attr_setdetachstate(&a, attrs.detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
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
  if (name) strncpy(t->_name, name, sizeof t->_name - 1);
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
  std::unique_lock<std::mutex> g(g_control_mutex);
  g_control_cv.wait(g, [] { return !g_control_taken; });
  g_control_taken = true;
  tl_control = true;
  return 1;
}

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
