// Listen records: a listening socket, the listener thread's state and an identity text.
// The state word is changed only by compare_and_swap, so that exactly one party stops a
// listener.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/string.h"

class Socket;

class ListenInfo {
 public:
  enum State {
    LISTEN_RUNNING = 0,   // the listener thread accepts connections
    LISTEN_IDLE = 1,      // no listener thread yet
    LISTEN_STOPPED = 2,   // stopped by the process
    LISTEN_ENDED = 3      // the thread ended on an accept failure
  };

  ListenInfo() = default;
  virtual ~ListenInfo();   // closes and frees the socket
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Closes the socket object when there is one (a blocked accept returns).
  virtual void close();
  // The identity text.
  virtual const string& identity() { return _identity; }

  Socket* socket() const { return _socket; }
  // Takes the socket over (a previous one is freed).
  void set_socket(Socket* s);

  int state() const { return __atomic_load_n(&_state, __ATOMIC_SEQ_CST); }
  int* state_word() { return &_state; }
  // 1 when the state was `from` and is now `to`.
  int change_state(int from, int to);

  // The listener thread; valid while thread_started() is set.
  pthread_t thread_id() const { return _thread; }
  bool thread_started() const { return _thread_started; }
  void set_thread(pthread_t t) {
    _thread = t;
    _thread_started = true;
  }
  void clear_thread() { _thread_started = false; }

 protected:
  Socket* _socket = nullptr;
  int _state = LISTEN_IDLE;
  pthread_t _thread{};
  bool _thread_started = false;
  string _identity;
};

class InetListenInfo : public ListenInfo {
 public:
  InetListenInfo() = default;
  ~InetListenInfo() override;

  // When the identity text is empty, "port " and the port number are appended first.
  const string& identity() override;

  int32_t port() const { return _port; }
  void set_port(int32_t port) { _port = port; }
  const char* service() const { return _service; }
  // Keeps a copy of the name (null clears it).
  void set_service(const char* name);
  // The numeric address the listener is bound to; empty: every address.
  const string& address() const { return _address; }
  void set_address(const char* a) { _address = a ? a : ""; }

 private:
  int32_t _port = 0;
  string _address;
  char* _service = nullptr;
};

class UnixListenInfo : public ListenInfo {
 public:
  UnixListenInfo() = default;
  ~UnixListenInfo() override;

  // Closes the socket and removes the socket file that this record created.
  void close() override;
  // When the identity text is empty, "path " and the socket path are appended first.
  const string& identity() override;

  const string& path() const { return _path; }
  void set_path(const char* path) { _path = path; }
  // The socket file at path was made by this record's socket.
  void set_created(bool c) { _created = c; }

 private:
  string _path;
  bool _created = false;
};
