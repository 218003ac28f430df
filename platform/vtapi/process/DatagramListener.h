// DatagramListener: a daemon's UDP listener. Each datagram must open with a MUNGE
// credential that the local munged accepts (valid, not replayed); the sender's identity
// and source address then go through the daemon's PeerDirectory exactly as a TCP peer's
// do, and its one transaction record is dispatched by the command table (roles checked).
// Anything else is dropped with a log line (one per source and cause every few seconds,
// the others counted).
#pragma once

#include <pthread.h>

#include <atomic>

#include "core/string.h"
#include "log/LogLimiter.h"

class VtNetProcess;

class DatagramListener {
 public:
  // Least time between two log lines about dropped datagrams of one source and cause.
  static constexpr int DROP_LOG_INTERVAL_MS = 10000;

  explicit DatagramListener(VtNetProcess* process) : _process(process) {}
  ~DatagramListener();
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  // Binds port (0: any free one) on the numeric address (null or empty: every address)
  // and starts the listener thread: 0, or -1 with the reason in err.
  int start(int port, string& err, const char* address = nullptr);
  // Ends the thread and closes the socket; safe to call more than once.
  void stop();
  // The bound port, -1 before start.
  int port() const { return _port; }
  // Handles one received datagram (the listener thread's work; tests call it directly).
  void handle(const char* data, size_t len, const struct sockaddr* from, socklen_t from_len);

 private:
  static void* thread_main(void* self);
  void run();
  void dropped(const char* why, const char* from);
  // Lines of the drops held back whose interval is over.
  void flushDrops();

  VtNetProcess* _process;
  int _fd = -1;
  int _port = -1;
  std::atomic<bool> _stop{false};
  bool _started = false;
  pthread_t _thread{};
  LogLimiter _drops{DROP_LOG_INTERVAL_MS};
};
