// NetProcess: the process object of a daemon. Its main runs the start-up hooks in order,
// then the process loop until the process is stopped; a failed start ends the process
// with a nonzero status.
#pragma once

#include <atomic>

#include "core/string.h"
#include "net/ListenInfo.h"
#include "sync/Event.h"
#include "sync/Mutex.h"
#include "util/UiList.h"

class NetProcess {
 public:
  NetProcess();
  virtual ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;

  // The process object of this program.
  static NetProcess* theNetProcess;

  // Blocks SIGHUP, SIGINT and SIGTERM in the calling thread, so that one arriving before
  // set_sigs waits for its handler instead of killing the process. A daemon's main calls it
  // on its first line; main() calls it again (harmless). It also makes every child the
  // process forks start with an empty signal mask and default dispositions for the
  // signals the framework changed (see childSignalDefaults).
  static void blockStartSignals();
  // In a forked child before exec: the signals the framework changed back to their
  // defaults and nothing blocked. Only async-signal-safe calls; posix_spawn users set
  // POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF instead.
  static void childSignalDefaults();
  // Records that the framework set a disposition for sig (children get the default back).
  static void noteSignalChanged(int sig);
  // Signal hooks wait here until the start-up hooks have returned (at once outside main).
  void awaitStartUp();

  // initialize, config, init_log, set_sigs, startThreads and listen, in this order, then
  // the process loop until requestStop. A hook that fails the start (or throws) ends the
  // process through exit(1). Returns the status given to requestStop.
  virtual int main(int argc, char** argv);
  // Listener bodies: accept connections until the listener is stopped.
  virtual void acceptStreamConnection(InetListenInfo* info) = 0;
  virtual void acceptUnixConnection(UnixListenInfo* info) = 0;
  virtual void startThreads() {}
  virtual void listen() {}
  // Flushes the log and standard streams and ends the process with status at once, without
  // static destructors (other threads may still be running).
  virtual void exit(int status);
  virtual void initialize(int argc, char** argv);
  virtual void config() {}
  virtual void set_sigs() {}
  virtual const char* netprocessService() { return nullptr; }
  // Port of the stream listener; 0 takes any free port, below 0 means none is configured.
  virtual int netprocessStreamPort() { return -1; }
  // Numeric address the stream listener is bound to; null or empty: every address.
  virtual const char* netprocessStreamAddress() { return nullptr; }
  virtual int netprocessDgramPort() { return 0; }
  virtual const char* netprocessUnixPath() { return nullptr; }
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  virtual const char* myName();
  virtual const char* myDebugName() { return ""; }
  virtual void handleOpenReturn(int) {}
  // Log set-up once the configuration is read: 0, or -1 (after startFailure) to fail.
  virtual int init_log() { return 0; }

  // The stream listener on netprocessStreamPort(), or on the given record. The socket is
  // bound before the call returns: 0, or -1 after a start failure has been recorded.
  int startStreamConnectionThread();
  int startStreamConnectionThread(InetListenInfo* info);
  // The local-socket listener on netprocessUnixPath(), or on the given record.
  int startUnixConnectionThread();
  int startUnixConnectionThread(UnixListenInfo* info);

  // Records that the start has failed and logs why; main then ends with status 1.
  void startFailure(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int startFailed() const { return _start_failed.load(); }
  // Stops every listener this process started and waits for their threads (also when
  // another thread is stopping them at the same time).
  void stopListeners();
  // Ends the process loop; main returns status.
  void requestStop(int status);

  InetListenInfo& streamListenInfo() { return _stream_listen; }
  UnixListenInfo& unixListenInfo() { return _unix_listen; }

 private:
  struct ListenerStart;
  static void* listenerMain(void* arg);
  int startListener(ListenInfo* info, bool stream);
  [[noreturn]] void failStart();
  void releaseStartSignals();

  InetListenInfo _stream_listen;
  UnixListenInfo _unix_listen;
  Mutex _listeners_lock;
  // Held by stopListeners throughout: a second caller returns only after the joins.
  Mutex _stop_lock;
  UiList<ListenInfo> _listeners VT_GUARDED_BY(_listeners_lock);
  Event _stop_event;
  std::atomic<int> _start_failed{0};
  std::atomic<bool> _starting{false};
  Event _start_done;
  std::atomic<int> _exit_status{0};
};
