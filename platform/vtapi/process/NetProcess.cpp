#include "process/NetProcess.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "log/Printer.h"
#include "net/Socket.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

// Signals that must not end the process before set_sigs has given them a handler.
const int kStartSignals[] = {SIGHUP, SIGINT, SIGTERM};
// Bit per signal whose disposition the framework changed; read in forked children.
std::atomic<uint64_t> g_changed_signals{0};
std::atomic<bool> g_atfork_registered{false};

void atfork_child() { NetProcess::childSignalDefaults(); }

}  // namespace

void NetProcess::noteSignalChanged(int sig) {
  if (sig > 0 && sig < 64) g_changed_signals.fetch_or(uint64_t{1} << sig);
}

void NetProcess::blockStartSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStartSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!g_atfork_registered.exchange(true)) pthread_atfork(nullptr, nullptr, &atfork_child);
}

void NetProcess::childSignalDefaults() {
  uint64_t changed = g_changed_signals.load();
  for (int sig = 1; sig < 64 && sig < NSIG; ++sig)
    if (changed & (uint64_t{1} << sig)) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void NetProcess::awaitStartUp() {
  if (_starting.load()) _start_done.wait();
}

struct NetProcess::ListenerStart {
  NetProcess* process;
  ListenInfo* info;
  bool stream;
  Event go;
};

NetProcess::NetProcess() { theNetProcess = this; }

NetProcess::~NetProcess() {
  stopListeners();
  if (theNetProcess == this) theNetProcess = nullptr;
}

const char* NetProcess::myName() { return program_invocation_short_name; }

void NetProcess::initialize(int, char**) {}

void NetProcess::exit(int status) {
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
  fflush(nullptr);
  // The other threads still run (a signal hook calls this on the signal thread): static
  // destructors must not run under them, so the process ends here without them.
  ::_exit(status);
}

void NetProcess::startFailure(const char* fmt, ...) {
  _start_failed.store(1);
  va_list ap;
  va_start(ap, fmt);
  vdprintfx(D_ALWAYS, fmt, ap);
  va_end(ap);
}

void NetProcess::failStart() {
  dprintfx(D_ALWAYS, "%s: start-up failed; exiting with status 1.\n", myName());
  stopListeners();
  exit(1);
  ::_exit(1);   // exit() is a hook; the process ends here whatever it does
}

int NetProcess::main(int argc, char** argv) {
  blockStartSignals();
  _starting.store(true);
  theNetProcess = this;
  // A peer that closes its end must not kill the daemon: writes fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  noteSignalChanged(SIGPIPE);
  const char* step = "initialize";
  try {
    initialize(argc, argv);
    if (startFailed()) failStart();
    step = "config";
    config();
    if (startFailed()) failStart();
    step = "init_log";
    if (init_log() < 0 || startFailed()) failStart();
    step = "set_sigs";
    set_sigs();
    if (startFailed()) failStart();
    releaseStartSignals();
    step = "startThreads";
    startThreads();
    if (startFailed()) failStart();
    step = "listen";
    listen();
    if (startFailed()) failStart();
  } catch (const std::exception& e) {
    startFailure("%s: %s failed: %s.\n", myName(), step, e.what());
    failStart();
  } catch (...) {
    startFailure("%s: %s failed with an exception.\n", myName(), step);
    failStart();
  }
  dprintfx(D_ALWAYS, "%s: started.\n", myName());
  _starting.store(false);
  _start_done.do_post(1);
  _stop_event.wait();
  return _exit_status.load();
}

void NetProcess::releaseStartSignals() {
  // A start signal that set_sigs gave no handler has its default effect again (and one
  // that came meanwhile takes it now); a handled one stays blocked for the signal thread.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStartSignals) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void NetProcess::requestStop(int status) {
  _exit_status.store(status);
  _stop_event.do_post(1);
}

int NetProcess::startStreamConnectionThread() {
  _stream_listen.set_port(netprocessStreamPort());
  _stream_listen.set_service(netprocessService());
  _stream_listen.set_address(netprocessStreamAddress());
  return startStreamConnectionThread(&_stream_listen);
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info) {
  if (!info) return -1;
  if (info->port() < 0) {
    startFailure("%s: no stream port is configured for %s.\n", myName(),
                 info->service() ? info->service() : "the stream listener");
    return -1;
  }
  string err;
  Socket* s = Socket::listenInet(info->port(), err, info->address().c_str());
  if (!s) {
    startFailure("%s: cannot listen on port %d%s%s: %s.\n", myName(), info->port(),
                 info->address().empty() ? "" : " of ", info->address().c_str(), err.c_str());
    return -1;
  }
  info->set_socket(s);
  if (info->port() == 0) info->set_port(s->localPort());
  return startListener(info, true);
}

int NetProcess::startUnixConnectionThread() {
  const char* path = netprocessUnixPath();
  if (!path || !*path) {
    startFailure("%s: no local socket path is configured.\n", myName());
    return -1;
  }
  _unix_listen.set_path(path);
  return startUnixConnectionThread(&_unix_listen);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
  if (!info) return -1;
  string err;
  Socket* s = Socket::listenUnix(info->path().c_str(), err);
  if (!s) {
    startFailure("%s: cannot listen on %s: %s.\n", myName(), info->path().c_str(), err.c_str());
    return -1;
  }
  info->set_socket(s);
  info->set_created(true);
  return startListener(info, false);
}

void* NetProcess::listenerMain(void* arg) {
  ListenerStart* st = static_cast<ListenerStart*>(arg);
  // Cancellation is allowed only while the thread waits in accept (see the accept loops).
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  st->go.wait();
  NetProcess* p = st->process;
  ListenInfo* info = st->info;
  bool stream = st->stream;
  delete st;
  if (info->state() == ListenInfo::LISTEN_RUNNING) {
    if (stream)
      p->acceptStreamConnection(static_cast<InetListenInfo*>(info));
    else
      p->acceptUnixConnection(static_cast<UnixListenInfo*>(info));
  }
  info->change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_ENDED);
  return nullptr;
}

int NetProcess::startListener(ListenInfo* info, bool stream) {
  ListenerStart* st = new ListenerStart{this, info, stream, {}};
  pthread_t t;
  int rc = pthread_create(&t, nullptr, &NetProcess::listenerMain, st);
  if (rc != 0) {
    delete st;
    info->close();
    char buf[128];
    startFailure("%s: cannot start the listener thread for %s: %s.\n", myName(),
                 info->identity().c_str(), strerror_r(rc, buf, sizeof buf));
    return -1;
  }
  info->set_thread(t);
  {
    MutexGuard g(_listeners_lock);
    _listeners.insert_last(info);
  }
  info->change_state(ListenInfo::LISTEN_IDLE, ListenInfo::LISTEN_RUNNING);
  dprintfx(D_ALWAYS, "%s: listening on %s.\n", myName(), info->identity().c_str());
  st->go.do_post(1);
  return 0;
}

void NetProcess::stopListeners() {
  MutexGuard stopping(_stop_lock);
  UiList<ListenInfo> all;
  {
    MutexGuard g(_listeners_lock);
    all.transfer(_listeners);
  }
  while (ListenInfo* info = all.delete_first()) {
    info->change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_STOPPED);
    // Closed only after the join: a descriptor closed under a thread that is about to
    // call accept could be reused by another socket and accepted on.
    if (info->thread_started()) {
      if (Socket* s = info->socket()) s->wake();
      pthread_join(info->thread_id(), nullptr);
      info->clear_thread();
    }
    info->close();
  }
}
