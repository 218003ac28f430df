/*
 * Carries the fair share table between the schedd and the central manager in both directions.
 * Outbound, do_command sends the whole table, waits for one int and passes it to the schedd.
 * Inbound, do_command checks the peer, lets readOrder parse the order into a table of its own and
 * only then has the schedd apply it, so a record that cannot be read changes nothing.
 */
#include "peers/schedd/ScheddFairShareOrders.h"

#include <memory>

#include "core/VtStream.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/FairShareHashtable.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddFairShare.h"
#include "sync/Thread.h"

// ---- 153 ----

void SendFairShareDataOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendFairShareDataOutboundTransaction::dequeued() {
  // _told lets the schedd hear of the end once, however often dequeued is called.
  if (!_told)
    if (Schedd* sd = Schedd::theSchedd) sd->fairShareSendDone();
  _told = true;
  OutboundTransAction::dequeued();
}

void SendFairShareDataOutboundTransaction::do_command() {
  VtStream* s = stream();
  Schedd* sd = Schedd::theSchedd;
  ScheddFairShare* table = sd ? sd->fairShare() : nullptr;
  // A non-null table implies a non-null sd, which the call of fairShareAcked at the end relies on.
  if (!s || !table || !table->route(*s) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: SendFairShareData: the fair share table cannot be sent "
             "to the central manager.\n");
    _status = 0;
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: SendFairShareData: the central manager gave no "
             "answer.\n");
    _status = 0;
    return;
  }
  // Any int that can be read counts as success here, even 0 or -1; fairShareAcked gets the value.
  _status = 1;
  dprintfx(D_ALWAYS, "SendFairShareData: %d records sent to the central manager, ack=%d.\n",
           table->count(), static_cast<int>(ack));
  sd->fairShareAcked(ack);
}

// ---- 155 ----

void FairShareOrderInboundCommand::set_thread_control() { Thread::loseControl(); }

int FairShareOrderInboundCommand::readOrder(VtStream& s, int32_t& order,
                                            std::unique_ptr<FairShareHashtable>& table,
                                            const char*& why) {
  table.reset();
  if (!s.route(order)) {
    why = "the order cannot be read";
    return 0;
  }
  if (order == FairShare::ORDER_RESET) return 1;
  if (order != FairShare::ORDER_RESTORE) {
    why = "the order code is not known";
    return 0;
  }
  string name;
  // Filled apart and moved out only when read whole, so on failure the caller's table stays null.
  auto t = std::make_unique<FairShareHashtable>("ScheddFairShareRestore");
  if (!s.route(name) || !t->routeFastPath(s, "FairShareOrderInboundCommand")) {
    why = "the table of the RESTORE order cannot be read";
    return 0;
  }
  table = std::move(t);
  return 1;
}

void FairShareOrderInboundCommand::do_command() {
  Schedd* sd = Schedd::theSchedd;
  VtStream& s = *_stream;
  // Nothing more of another peer's record is read.
  if (!sd || !ScheddCommands::from_central_manager(*this, "FairShareOrder")) {
    // _status tells whether the answer went out, not whether the order was taken: a refused peer
    // that gets its -1 leaves it at 1.
    _status = ScheddCommands::answer_int(s, -1);
    return;
  }
  int32_t order = -1;
  std::unique_ptr<FairShareHashtable> table;
  const char* why = nullptr;
  if (!readOrder(s, order, table, why)) {
    dprintfx(D_ALWAYS, "FairShareOrder: %s; nothing changed.\n", why);
    _status = ScheddCommands::answer_int(s, -1);
    return;
  }
  int32_t rc = sd->fairShareOrder(order, table.get());
  _status = ScheddCommands::answer_int(s, rc);
}
