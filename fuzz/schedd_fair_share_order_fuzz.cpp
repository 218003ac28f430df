// The schedd's fair share order of the central manager (155): the order code and, for
// RESTORE, the table name and the routed table. Each record is read as the order's reader
// reads it after the central manager's check, a RESTORE's table put into a schedd table and
// routed out again; then the input runs through the transaction, which without a schedd
// process object refuses each order before reading it.
#include <memory>

#include "core/string.h"
#include "fuzz/FuzzSupport.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "peers/schedd/ScheddFairShare.h"
#include "peers/schedd/ScheddFairShareOrders.h"
#include "peers/schedd/ScheddSpool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScheddSpool spool("/nonexistent/vt_fuzz_spool");
  VtStream s(data, size);
  for (int n = 0; n < 16; ++n) {
    s.decode();
    if (!s.skiprecord()) break;
    TransActionHeader h;
    if (!h.route(s)) break;
    int32_t order = -1;
    std::unique_ptr<FairShareHashtable> table;
    const char* why = nullptr;
    int ok = FairShareOrderInboundCommand::readOrder(s, order, table, why);
    vtfuzz::check_stream(s);
    if (ok && table) {
      ScheddFairShare mine(spool);
      mine.restore(*table);
      VtStream out;
      out.encode();
      mine.route(out, 1700000000);
    }
  }
  vtfuzz::serve_records<FairShareOrderInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("reset", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int32_t order = FairShare::ORDER_RESET;
    return vtfuzz::write_header(s, FairShareOrderInboundCommand::FAIR_SHARE_ORDER) && s.route(order);
  });
  seeds.add_records("restore", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int32_t order = FairShare::ORDER_RESTORE;
    string name("FairShareHashtableWithDataRestoredFrom/tmp/saved");
    FairShareHashtable table("restored");
    table.insert("USER_alice", new FairShareData("alice", 120.5, 1700000000, FairShare::USER, -1, 0));
    table.insert("GROUP_staff", new FairShareData("staff", 300, 1700000000, FairShare::GROUP, -1, 0));
    return vtfuzz::write_header(s, FairShareOrderInboundCommand::FAIR_SHARE_ORDER) && s.route(order) &&
           s.route(name) && table.routeFastPath(s);
  });
}
