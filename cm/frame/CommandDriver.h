// CommandDriver<T>: the one inbound handler of the central manager's command table. It
// creates the transaction on the connection's stream, holds it by a reference while it
// runs, counts it on the peer machine and lets the core library execute it.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "log/Printer.h"
#include "net/InboundTransAction.h"
#include "net/TransActionCounter.h"
#include "core/VtStream.h"
#include "sync/Thread.h"

class Machine;

// The transaction counter of a peer machine; the daemon's machine class supplies it.
TransActionCounter* cm_transaction_counter(Machine* machine);

template <class CMD>
class CommandDriver {
 public:
  // Command-table handler. Returns 1 when the transaction succeeded and its stream still
  // holds its connection, else 0. A null peer, an exception or an exhausted allocation
  // fails this transaction only.
  static int run(VtStream& stream, Machine* machine, void* arg) {
    if (machine == nullptr) {
      dprintfx(D_ALWAYS, "%s: transaction without a peer machine refused.\n",
               __PRETTY_FUNCTION__);
      return 0;
    }
    TransActionCounter* counter = cm_transaction_counter(machine);
    CMD* trans = nullptr;
    try {
      trans = new CMD(stream, machine);
    } catch (...) {
      dprintfx(D_ALWAYS, "%s: cannot create the transaction.\n", __PRETTY_FUNCTION__);
      if (counter) {
        counter->incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
        counter->incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
      }
      return 0;
    }
    trans->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
             __PRETTY_FUNCTION__, static_cast<void*>(trans), trans->display_ref());
    trans->set_listener_arg(arg);
    if (counter) counter->incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);

    if (trans->commandFilter()) {
      dprintfx(0x88, 28, 1,
               "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
    } else {
      try {
        while (trans->reExecute() == 0) {
        }
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        trans->set_status(0);
      }
      Thread::loseControl();
    }

    if (trans->status() == 0 && counter)
      counter->incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    int result = (trans->status() != 0 && stream.get_fd() >= 0) ? 1 : 0;

    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
             __PRETTY_FUNCTION__, static_cast<void*>(trans), trans->display_ref() - 1);
    trans->rel_ref(nullptr);
    return result;
  }
};
