// TransAction: the base of every transaction, inbound or outbound. It carries the code,
// the status word of its record work, and an atomic reference count.
#pragma once

#include <cstdint>

#include "core/Specification.h"
#include "sync/RefCount.h"

class Element;
class NetStream;
class VtStream;
template <class T>
class Vector;

// What opens every transaction record: the route word (code in bits 0 to 23, the two small
// settings above), the sender's protocol version and the origin code of the sending daemon.
struct TransActionHeader {
  int32_t route_word = 0;
  int32_t version = 0;
  int32_t origin = 0;

  int code() const { return route_word & 0xFFFFFF; }
  // Writes or reads the three words in the stream's direction: 1 success, 0 failure.
  int route(NetStream& s);
};

class TransAction {
 public:
  // Times reExecute runs a transaction that keeps asking to be run again.
  static constexpr int MAX_EXECUTIONS = 3;

  explicit TransAction(int code);
  virtual ~TransAction();
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  virtual int enableRoute(Element*) { return 1; }
  // Protocol version of the other end: the stream's when known, else the calling
  // thread's peer machine's.
  virtual int remoteVersion();
  // Default: the transaction runs holding the process's run-control token.
  virtual void set_thread_control();
  virtual Vector<VT_Specification>* specificationVector() { return nullptr; }
  // Reference count; the label names the holder. rel_ref deletes the transaction at 0 and
  // stops the process below 0.
  virtual int get_ref(const char* label = nullptr);
  virtual int rel_ref(const char* label = nullptr);
  virtual int display_ref();
  virtual int routeFlag() { return _code & 0xFFFFFF; }
  // The transaction's work on its stream; stores the result of its record work in the status.
  virtual void do_command() = 0;
  virtual void log_trans_start();
  virtual void log_trans_end();

  // One run: thread control, start log, do_command, end log. An exception or an exhausted
  // allocation fails this transaction only (status 0). Returns 0 when do_command asked to
  // be run again and fewer than MAX_EXECUTIONS runs were made; 1 when done.
  int reExecute();

  int code() const { return _code; }
  int32_t status() const { return _status; }
  void set_status(int32_t s) { _status = s; }
  VtStream* stream() const { return _stream; }
  int executions() const { return _executions; }

  // Origin code that this process writes into the header of its transactions.
  static int origin();
  static void set_origin(int origin);

 protected:
  // Called from do_command: the transaction wants another run (bounded by reExecute).
  void requestReExecute() { _reexecute = 1; }

  int32_t _code;
  int32_t _status = 1;
  VtStream* _stream = nullptr;

 private:
  RefCount _refs;
  int _executions = 0;
  int _reexecute = 0;
};
