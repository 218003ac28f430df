#include "net/TransAction.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <new>

#include "log/Printer.h"
#include "log/VtAssert.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

namespace {
std::atomic<int> g_origin{0};
}

int TransActionHeader::route(NetStream& s) {
  XDR* x = s.xdr();
  if (!x) return 0;
  return xdr_int(x, &route_word) && xdr_int(x, &version) && xdr_int(x, &origin);
}

TransAction::TransAction(int code) : _code(code) {}

TransAction::~TransAction() = default;

int TransAction::remoteVersion() {
  if (_stream && _stream->peer_version() > 0) return _stream->peer_version();
  return peer_protocol_version();
}

void TransAction::set_thread_control() { Thread::gainControl(); }

int TransAction::get_ref(const char*) { return _refs.get(); }

int TransAction::rel_ref(const char*) {
  int n = _refs.rel();
  VT_ASSERT(n >= 0, "TransAction reference count below zero");
  if (n == 0) delete this;
  return n;
}

int TransAction::display_ref() { return _refs.value(); }

void TransAction::log_trans_start() {
  dprintfx(D_STREAM, "%s: Transaction %d started, status %d.\n", dprintf_command(), _code,
           _status);
}

void TransAction::log_trans_end() {
  dprintfx(D_STREAM, "%s: Transaction %d ended, status %d.\n", dprintf_command(), _code,
           _status);
}

int TransAction::reExecute() {
  _reexecute = 0;
  ++_executions;
  try {
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    _status = 0;
    _reexecute = 0;
    dprintfx(D_ALWAYS, "%s: Transaction %d failed: out of memory.\n", dprintf_command(), _code);
  } catch (const std::exception& e) {
    _status = 0;
    _reexecute = 0;
    dprintfx(D_ALWAYS, "%s: Transaction %d failed: %s.\n", dprintf_command(), _code, e.what());
  } catch (...) {
    _status = 0;
    _reexecute = 0;
    dprintfx(D_ALWAYS, "%s: Transaction %d failed: unknown exception.\n", dprintf_command(),
             _code);
  }
  if (!_reexecute) return 1;
  if (_executions >= MAX_EXECUTIONS) {
    dprintfx(D_ALWAYS, "%s: Transaction %d given up after %d runs.\n", dprintf_command(), _code,
             _executions);
    _status = 0;
    return 1;
  }
  return 0;
}

int TransAction::origin() { return g_origin.load(); }

void TransAction::set_origin(int origin) { g_origin.store(origin); }
