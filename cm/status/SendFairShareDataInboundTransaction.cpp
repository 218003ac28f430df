/*
 * Reads a schedd's fair share table, answers with one int, and merges the table into the global
 * one only after the answer has been attempted. Whether fair share is on is decided once at the
 * start, so the answer and the later merge or rejection rest on the same decision. A failed read
 * replaces the answer with RECEIVE_FAILED and ends the work once that is sent.
 */
#include "cm/status/SendFairShareDataInboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/FairShareHashtable.h"
#include "model/Machine.h"

#include "cm/fairshare/cmFairShareHashtable.h"

namespace {

constexpr uint64_t D_ARRIVAL = 1ULL << 41;
const char* const OP = "SendFairShareDataInboundTransaction";
const char* const WHO = "virtual void SendFairShareDataInboundTransaction::do_command()";

}  // namespace

SendFairShareDataInboundTransaction::SendFairShareDataInboundTransaction(VtStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

// Defined here and not in the header because the unique_ptr member needs the complete
// FairShareHashtable to delete it, and the header only declares that class.
SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() = default;

int32_t SendFairShareDataInboundTransaction::acknowledgement() {
  return cmFairShareHashtable::global() != nullptr && FairShare::isOn() ? FairShare::fair_share_interval() : 0;
}

void SendFairShareDataInboundTransaction::do_command() {
  VtStream& s = inbound_stream();
  schedd_name = _machine ? _machine->name() : string("");
  // Points into schedd_name, so that member must stay unchanged while the log lines below still
  // use the pointer.
  const char* schedd = schedd_name.c_str();
  dprintfx(D_ARRIVAL, "@@@ sendFairShareData %s\n", schedd);

  cmFairShareHashtable* global = cmFairShareHashtable::global();
  const bool on = global != nullptr && FairShare::isOn();
  ack = on ? FairShare::fair_share_interval() : 0;

  s.decode();
  const bool named = s.route(table_name) != 0;
  if (named)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", OP, "table_name", static_cast<long>(VT_FAIR_SHARE_TABLE_NAME),
             WHO);
  else
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", OP, "table_name",
             static_cast<long>(VT_FAIR_SHARE_TABLE_NAME), WHO);
  // The table is made even when the name could not be read, since the warning below prints its
  // name. A sent name of "fsched_table" gives "CM::fsched_table".
  string name("CM::");
  name += table_name;
  table = std::make_unique<FairShareHashtable>(name);
  // Without a name the table is not attempted, because the position in the record is no longer
  // known.
  const bool received = named && table->routeFastPath(s, OP) != 0;
  if (!received) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", OP, table->name().c_str(),
             schedd);
    ack = RECEIVE_FAILED;
  }

  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", OP, ack, schedd);
  s.encode();
  int32_t answer = ack;
  // A failed send sets _status to 0 but does not stop the merge below: a table that was read in
  // full still counts.
  _status = s.route(answer) && s.endofrecord(1) ? 1 : 0;
  if (!_status)
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", OP, ack, schedd);

  if (!received) return;
  if (on)
    global->receiveNewData(schedd_name, table.get(), OP);
  else
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n", OP,
             table->name().c_str(), schedd);
}
