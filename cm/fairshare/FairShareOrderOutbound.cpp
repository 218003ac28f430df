/*
 * Sends one order to a schedd and lets the answer decide whether a table is merged. do_command
 * writes the order code, adds the table for a RESTORE, ends the record, then turns the stream
 * round and reads one int. A failure on the way returns early, so the merge at the end is reached
 * only after an answer of 0.
 */
#include "cm/fairshare/FairShareOrderOutbound.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/FairShareHashtable.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/cmMachine.h"

namespace {
const char* const OP = "FairShareOrderOutboundTransaction";
}  // namespace

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int32_t order, FairShareHashtable* table,
                                                                     cmMachine* schedd)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _order(order), _table(table), _schedd(schedd) {
  // Paired with the release in the destructor; a null machine takes no reference and is logged
  // with an empty name.
  if (_schedd) _schedd->get_ref(OP);
}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
  if (_schedd) _schedd->rel_ref(OP);
}

void FairShareOrderOutboundTransaction::do_command() {
  VtStream* s = stream();
  const char* host = _schedd ? _schedd->name().c_str() : "";
  const char* name = FairShare::orderName(_order);
  const bool restore = _order == FairShare::ORDER_RESTORE;
  // These values stand until an answer was read, so the early returns below all report failure.
  _status = 0;
  _ack = -1;
  if (!s) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", OP, name, host);
  s->encode();
  int32_t order = _order;
  if (!s->route(order)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", OP, name, host);
    return;
  }
  if (restore) {
    string table_name = _table ? _table->name() : string("");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", OP, table_name.c_str(), host);
    if (!_table || !s->route(table_name) || !_table->routeFastPath(*s, OP)) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", OP,
               table_name.c_str(), host);
      return;
    }
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", OP, host);
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", OP, host);
    return;
  }
  _ack = ack;
  // Status 1 means that an answer arrived, whatever it says: an ack of -1 gives status 1 but
  // merges nothing.
  _status = 1;
  if (_ack != 0) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", OP, name, host);
  if (restore)
    if (cmFairShareHashtable* global = cmFairShareHashtable::global())
      global->receiveNewData(_schedd ? _schedd->name() : string(""), _table.get(), OP);
}
